// Max pooling of 2-D f32 planes in eight lanes of AVX2.
#include "isa/simd_avx2.inl"
#include "max_pool_rows_lanes.inl"
