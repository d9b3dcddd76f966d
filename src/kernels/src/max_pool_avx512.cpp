// Max pooling of 2-D f32 planes in sixteen lanes of AVX-512.
#define QX_POOL_ISA avx512
#define QX_POOL_TARGET "avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"
#define QX_POOL_LANE_BYTES 64
#include "max_pool_rows.inl"
