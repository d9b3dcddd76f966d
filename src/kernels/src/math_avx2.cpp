// math.hpp's float functions in eight lanes of AVX2.
#include "isa/simd_avx2.inl"
#include "math_lanes.inl"
