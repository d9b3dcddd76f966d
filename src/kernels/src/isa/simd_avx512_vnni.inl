// The AVX512-VNNI set of the per-set units (<family>_avx512_vnni.cpp): the byte-product sums on
// 512-bit vectors, with the 256-bit forms of VL, as simd_avx2.inl is for AVX2.
#define QX_ISA avx512_vnni
#define QX_ISA_TARGET "avx512f,avx512bw,avx512vl,avx512vnni"
#define QX_LANE_BYTES 64
