// Layer normalization rows in eight lanes of AVX2.
#define QX_NORM_ISA avx2
#define QX_NORM_TARGET "avx2,fma"
#define QX_NORM_LANE_BYTES 32
#include "normalization_lanes.inl"
