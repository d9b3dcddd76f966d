// The int8 product's tile with AVX2, exact: the byte-pair multiply (u8 x s8 summed in pairs)
// saturates at 16 bits, so both operands are widened to 16 bits and multiplied in pairs into 32
// bits instead (at most 2 x 255 x 128 a pair). A group of B (16 columns x 4 rows) widens into four
// vectors of 4 columns x 4 rows; each product vector holds two half-sums per column, added at the
// end. 2 rows x 16 columns a tile: 8 sums in registers.

#include "gemm_int8_tiles.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

namespace qx::kernels::int8::tiles {

namespace {

// Half-sums of columns 4q .. 4q+3 in two vectors (q, q + 1) -> the 8 columns in order.
__attribute__((target("avx2"))) __m256i columns_of(__m256i first, __m256i second) {
    return _mm256_permute4x64_epi64(_mm256_hadd_epi32(first, second), 0xD8);
}

}  // namespace

__attribute__((target("avx2"))) void avx2(const Tile& tile, size_t rows) {
    constexpr size_t R = avx2_rows;
    __m256i sums[R][4];
    for (size_t r = 0; r < R; ++r)
        for (auto& s : sums[r])
            s = _mm256_setzero_si256();
    for (size_t g = 0; g < tile.groups; ++g) {
        __m256i a[R];
        for (size_t r = 0; r < R; ++r) {
            int32_t four;
            std::memcpy(&four, tile.a + r * tile.lda + g * 4, 4);
            a[r] = _mm256_broadcastq_epi64(_mm_cvtepu8_epi16(_mm_cvtsi32_si128(four)));
        }
        for (size_t q = 0; q < 4; ++q) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tile.b + g * 64 + q * 16));
            const __m256i b = _mm256_cvtepi8_epi16(bytes);
            for (size_t r = 0; r < R; ++r)
                sums[r][q] = _mm256_add_epi32(sums[r][q], _mm256_madd_epi16(a[r], b));
        }
    }
    alignas(32) int32_t row[16];
    for (size_t r = 0; r < rows; ++r) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(row), columns_of(sums[r][0], sums[r][1]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(row + 8), columns_of(sums[r][2], sums[r][3]));
        store_row(row, tile.c + r * tile.ldc, tile.cols);
    }
}

}  // namespace qx::kernels::int8::tiles

#else

namespace qx::kernels::int8::tiles {
void avx2(const Tile&, size_t) {}
}  // namespace qx::kernels::int8::tiles

#endif
