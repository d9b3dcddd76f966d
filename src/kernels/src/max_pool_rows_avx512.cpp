// Max pooling of 2-D f32 planes in sixteen lanes of AVX-512.
#include "isa/simd_avx512.inl"
#include "max_pool_rows_lanes.inl"
