// Layer normalization rows in eight lanes of AVX2.
#include "isa/simd_avx2.inl"
#include "normalization_lanes.inl"
