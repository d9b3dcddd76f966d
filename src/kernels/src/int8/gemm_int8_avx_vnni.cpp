// The int8 product's tile with AVX-VNNI (the same byte-product sums on 256-bit vectors): 6 rows x
// 16 columns, two vectors a row, 12 sums in registers.

#include "gemm_int8_tiles.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "isa/simd_avx_vnni.inl"
#include "isa/simd_begin.inl"

namespace qx::kernels::int8::QX_ISA {

// Sums all 6 rows over tile.groups groups of 4 values of k; low[r] holds columns 0-7 and high[r]
// columns 8-15. Only the first `rows` rows reach C.
void tile(const tiles::Tile& tile, size_t rows) {
    constexpr size_t R = tile_rows;
    __m256i low[R], high[R];
    for (size_t r = 0; r < R; ++r)
        low[r] = high[r] = _mm256_setzero_si256();
    for (size_t g = 0; g < tile.groups; ++g) {
        const auto* group = reinterpret_cast<const __m256i*>(tile.b + g * 64);
        // A group's 64 bytes hold 4 bytes of k for each of 16 columns, so b0 covers columns 0-7
        // and b1 covers columns 8-15.
        const __m256i b0 = _mm256_loadu_si256(group), b1 = _mm256_loadu_si256(group + 1);
        for (size_t r = 0; r < R; ++r) {
            int32_t four;
            // Row r's 4 unsigned bytes are read as one int32 and broadcast, so each lane's dpbusd
            // adds four u8 x s8 products for its column.
            std::memcpy(&four, tile.a + r * tile.lda + g * 4, 4);
            const __m256i a = _mm256_set1_epi32(four);
            low[r] = _mm256_dpbusd_avx_epi32(low[r], a, b0);
            high[r] = _mm256_dpbusd_avx_epi32(high[r], a, b1);
        }
    }
    // Must be 32-byte aligned for the aligned stores; store_row then writes only tile.cols of the
    // 16 sums.
    alignas(32) int32_t row[16];
    for (size_t r = 0; r < rows; ++r) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(row), low[r]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(row + 8), high[r]);
        tiles::store_row(row, tile.c + r * tile.ldc, tile.cols);
    }
}

}  // namespace qx::kernels::int8::QX_ISA

#include "isa/simd_end.inl"

#else

namespace qx::kernels::int8::avx_vnni {
void tile(const tiles::Tile&, size_t) {}
}  // namespace qx::kernels::int8::avx_vnni

#endif
