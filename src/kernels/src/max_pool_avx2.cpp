// Max pooling of 2-D f32 planes in eight lanes of AVX2.
#define QX_POOL_ISA avx2
#define QX_POOL_TARGET "avx2,fma"
#define QX_POOL_LANE_BYTES 32
#include "max_pool_rows.inl"
