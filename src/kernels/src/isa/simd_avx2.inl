// The AVX2 set of the per-set units (<family>_avx2.cpp): the namespace the unit's functions live
// in, the compiler's target string and the vector width in bytes. simd_begin.inl opens the region
// compiled for it; simd_avx512.inl is the wider set.
#define QX_ISA avx2
#define QX_ISA_TARGET "avx2,fma"
#define QX_LANE_BYTES 32
