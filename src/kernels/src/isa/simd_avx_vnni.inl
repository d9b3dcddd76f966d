// The AVX-VNNI set of the per-set units (<family>_avx_vnni.cpp): AVX2 with the byte-product sums
// on 256-bit vectors, as simd_avx2.inl is for AVX2.
#define QX_ISA avx_vnni
#define QX_ISA_TARGET "avx2,avxvnni"
#define QX_LANE_BYTES 32
