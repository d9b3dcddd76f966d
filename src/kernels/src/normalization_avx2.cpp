// Layer normalization rows in eight lanes of AVX2.
#define QX_MATH_ISA avx2
#define QX_MATH_TARGET "avx2,fma"
#define QX_MATH_LANE_BYTES 32
#include "normalization_lanes.inl"
