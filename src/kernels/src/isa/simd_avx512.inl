// The AVX-512 set of the per-set units (<family>_avx512.cpp), as simd_avx2.inl is for AVX2.
#define QX_ISA avx512
#define QX_ISA_TARGET "avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"
#define QX_LANE_BYTES 64
