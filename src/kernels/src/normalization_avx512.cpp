// Layer normalization rows in sixteen lanes of AVX-512.
#include "isa/simd_avx512.inl"
#include "normalization_lanes.inl"
