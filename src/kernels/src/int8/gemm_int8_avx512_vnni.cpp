// The int8 product's tile with AVX512-VNNI: 12 rows x 32 columns would need two panels a tile;
// one panel of 16 columns per vector keeps the planning simple, 12 rows share each load of B.

#include "gemm_int8_tiles.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "isa/simd_avx512_vnni.inl"
#include "isa/simd_begin.inl"

namespace qx::kernels::int8::QX_ISA {

void tile(const tiles::Tile& tile, size_t rows) {
    constexpr size_t R = tile_rows;
    __m512i sums[R];
    for (size_t r = 0; r < R; ++r)
        sums[r] = _mm512_setzero_si512();
    for (size_t g = 0; g < tile.groups; ++g) {
        const __m512i b = _mm512_loadu_si512(tile.b + g * 64);
        for (size_t r = 0; r < R; ++r) {
            int32_t four;
            std::memcpy(&four, tile.a + r * tile.lda + g * 4, 4);
            sums[r] = _mm512_dpbusd_epi32(sums[r], _mm512_set1_epi32(four), b);
        }
    }
    const __mmask16 wanted = static_cast<__mmask16>((1u << tile.cols) - 1);
    for (size_t r = 0; r < rows; ++r)
        _mm512_mask_storeu_epi32(tile.c + r * tile.ldc, wanted, sums[r]);
}

}  // namespace qx::kernels::int8::QX_ISA

#include "isa/simd_end.inl"

#else

namespace qx::kernels::int8::avx512_vnni {
void tile(const tiles::Tile&, size_t) {}
}  // namespace qx::kernels::int8::avx512_vnni

#endif
