// Layer normalization rows in sixteen lanes of AVX-512.
#define QX_MATH_ISA avx512
#define QX_MATH_TARGET "avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"
#define QX_MATH_LANE_BYTES 64
#include "normalization_lanes.inl"
