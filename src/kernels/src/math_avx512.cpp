// math.hpp's float functions in sixteen lanes of AVX-512.
#include "isa/simd_avx512.inl"
#include "math_lanes.inl"
