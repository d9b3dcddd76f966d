// The AMX set of the per-set units (<family>_amx.cpp): the tiles and their byte products, as
// simd_avx2.inl is for AVX2. A tile row is 64 bytes.
#define QX_ISA amx
#define QX_ISA_TARGET "amx-tile,amx-int8"
#define QX_LANE_BYTES 64
