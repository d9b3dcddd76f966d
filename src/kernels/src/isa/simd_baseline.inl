// The four-lane baseline of the per-set units (in max_pool_rows.cpp and attention_rows.cpp), as
// simd_avx2.inl is for AVX2: every x86-64 processor has it, so there is no target string and
// simd_begin.inl opens no region.
#define QX_ISA baseline
#define QX_LANE_BYTES 16
