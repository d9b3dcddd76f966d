// The int8 product with AVX2, exact. The byte-pair multiply (u8 x s8 summed in pairs into 16 bits)
// saturates: 2 x 255 x 127 does not fit. So both operands are widened to 16 bits and multiplied
// in pairs into 32 bits (at most 2 x 255 x 128 a pair): A's rows into u16 once a call, each panel
// of B into s16 with column j's pair of k in 32-bit lane j once at preparation (or once a call
// where B was prepared without). A tile is 6 rows x 16 columns, 12 sums in registers; each pair of
// B vectors serves 6 rows, each broadcast pair of A two products. The tile hands its rows of sums
// to a store: into C, or requantized into bytes for the int8 convolution (gemm_requantized), which
// spares a second pass over the 32-bit sums.

#include "conv_int8_loops.hpp"
#include "gemm_int8_tiles.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "quorvix/kernels/scratch.hpp"

#include "isa/simd_avx2.inl"
#include "isa/simd_begin.inl"
#include "requantize_int8_avx2.hpp"

namespace qx::kernels::int8::QX_ISA {

namespace {

constexpr size_t R = tile_rows;

// Rows [0, M) of A (K values each) as u16 rows of `width` values (zeros past K), then zero rows up
// to a whole tile.
void widen_rows(const uint8_t* a, size_t lda, size_t M, size_t K, size_t width, uint16_t* out) {
    for (size_t i = 0; i < M; ++i) {
        const uint8_t* row = a + i * lda;
        uint16_t* wide = out + i * width;
        size_t k = 0;
        for (; k + 16 <= K; k += 16)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(wide + k),
                                _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k))));
        for (; k < K; ++k)
            wide[k] = row[k];
        std::fill(wide + K, wide + width, uint16_t(0));
    }
    const size_t padded = (M + R - 1) / R * R;
    std::fill(out + M * width, out + padded * width, uint16_t(0));
}

// A panel of prepared B as s16 pairs: each group (column j's 4 rows at bytes [4 j, 4 j + 4))
// gives two pairs of k, each 16 columns of 2 values.
void widen_panel(const int8_t* panel, size_t groups, WidePair* out) {
    // Within 4 columns x 4 rows: the columns' first pair of rows, then their second pair.
    const __m128i pairs = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (size_t g = 0; g < groups; ++g, panel += 64, out += 2)
        for (size_t q = 0; q < 4; ++q) {
            const __m128i split =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(panel + q * 16)), pairs);
            _mm_store_si128(reinterpret_cast<__m128i*>(out[0].values + q * 8), _mm_cvtepi8_epi16(split));
            _mm_store_si128(reinterpret_cast<__m128i*>(out[1].values + q * 8),
                            _mm_cvtepi8_epi16(_mm_srli_si128(split, 8)));
        }
}

// A pair of k of a widened row in every 32-bit lane.
__attribute__((always_inline)) inline __m256i pair_of(const uint16_t* row) {
    int32_t two;
    std::memcpy(&two, row, 4);
    return _mm256_set1_epi32(two);
}

// A row's pair of k times the pair of B vectors, into its two sums.
__attribute__((always_inline)) inline void add_row(__m256i x, __m256i b0, __m256i b1, __m256i& low, __m256i& high) {
    low = _mm256_add_epi32(low, _mm256_madd_epi16(x, b0));
    high = _mm256_add_epi32(high, _mm256_madd_epi16(x, b1));
}

// A row's two vectors of sums spilled in column order, for the loops that take a part of them.
struct SpilledRow {
    alignas(32) int32_t sums[16];

    SpilledRow(__m256i low, __m256i high) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums), low);
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums + 8), high);
    }
};

// A panel's rows of sums stored as they are: C(r, j) for j < cols.
struct SumRows {
    int32_t* c;
    size_t ldc, cols;

    void operator()(size_t r, __m256i low, __m256i high) const {
        tiles::store_row(SpilledRow(low, high).sums, c + r * ldc, cols);
    }
};

// A panel's rows of sums requantized into bytes, y[r * y_step + j] for j < cols: a whole panel in
// registers (its sums taken to the requantizer's order, 0-3 and 8-11 beside 4-7 and 12-15), a part
// one by the plain loop.
class RequantizedRows {
public:
    RequantizedRows(const ChannelRequantize& q, uint8_t* y, size_t y_step, size_t cols)
        : m_q(q), m_y(y), m_y_step(y_step), m_cols(cols) {
        if (cols == panel_width)
            m_whole.emplace(Whole{Requantizer(q, 0), unpacked_order(q.add, 0), unpacked_order(q.add, 4)});
    }

    void operator()(size_t r, __m256i low, __m256i high) const {
        uint8_t* y = m_y + r * m_y_step;
        if (m_whole) {
            const __m256i first = _mm256_permute2x128_si256(low, high, 0x20);
            const __m256i second = _mm256_permute2x128_si256(low, high, 0x31);
            return m_whole->requantizer.store(_mm256_add_epi32(first, m_whole->add_low),
                                              _mm256_add_epi32(second, m_whole->add_high), y);
        }
        const SpilledRow row(low, high);
        if (m_q.y_signed)
            requantize_channels(row.sums, m_cols, m_q.scale, m_q.add, m_q.bounds, reinterpret_cast<int8_t*>(y));
        else
            requantize_channels(row.sums, m_cols, m_q.scale, m_q.add, m_q.bounds, y);
    }

private:
    // A whole panel's constants in the requantizer's order (a part panel's would read past its
    // channels).
    struct Whole {
        Requantizer requantizer;
        __m256i add_low, add_high;
    };

    ChannelRequantize m_q;
    std::optional<Whole> m_whole;
    uint8_t* m_y;
    size_t m_y_step, m_cols;
};

// Rows r < `rows` of a 6 x 16 tile from `pairs` pairs of k, each row's 16 sums (columns 0-7,
// 8-15) handed to `store` as row first_row + r. The sums are named one by one: in arrays the
// compiler kept some of them on the stack. Not inlined into the loop over panels, whose registers
// would change the schedule of its loop.
template <class Store>
__attribute__((noinline)) void tile(const uint16_t* a, size_t lda, const WidePair* b, size_t pairs, size_t first_row,
                                    size_t rows, const Store& store) {
    static_assert(R == 6);
    __m256i l0 = _mm256_setzero_si256(), h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0, h3 = l0, l4 = l0,
            h4 = l0, l5 = l0, h5 = l0;
    const uint16_t *a0 = a, *a1 = a + lda, *a2 = a + 2 * lda, *a3 = a + 3 * lda, *a4 = a + 4 * lda,
                   *a5 = a + 5 * lda;
    for (size_t p = 0; p < pairs; ++p, ++b) {
        const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b->values));
        const __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b->values + 16));
        add_row(pair_of(a0 + 2 * p), b0, b1, l0, h0);
        add_row(pair_of(a1 + 2 * p), b0, b1, l1, h1);
        add_row(pair_of(a2 + 2 * p), b0, b1, l2, h2);
        add_row(pair_of(a3 + 2 * p), b0, b1, l3, h3);
        add_row(pair_of(a4 + 2 * p), b0, b1, l4, h4);
        add_row(pair_of(a5 + 2 * p), b0, b1, l5, h5);
    }
    const __m256i low[R] = {l0, l1, l2, l3, l4, l5}, high[R] = {h0, h1, h2, h3, h4, h5};
    for (size_t r = 0; r < rows; ++r)
        store(first_row + r, low[r], high[r]);
}

// The product's panels of columns [col_begin, col_end) over rows [0, M): store_of(first column,
// columns) gives the store of a panel's rows.
template <class StoreOf>
void panels(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end,
            StoreOf store_of) {
    const size_t groups = b.groups(), width = groups * group_rows, padded_rows = (M + R - 1) / R * R;
    ScratchLease<uint16_t> rows(padded_rows * width);
    ScratchLease<WidePair> panel(b.wide.empty() ? 2 * groups : 0);
    widen_rows(a, lda, M, b.K, width, rows.data());
    for (size_t p = col_begin / panel_width; p * panel_width < col_end; ++p) {
        const size_t first = p * panel_width, cols = std::min(panel_width, col_end - first);
        const WidePair* wide_b = b.wide.empty() ? panel.data() : b.wide_panel(p);
        if (b.wide.empty())
            widen_panel(b.panel(p), groups, panel.data());
        const auto store = store_of(first, cols);
        for (size_t i = 0; i < M; i += R)
            tile(rows.data() + i * width, width, wide_b, width / 2, i, std::min(R, M - i), store);
    }
}

}  // namespace

void gemm(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end, int32_t* c,
          size_t ldc) {
    panels(a, lda, M, b, col_begin, col_end, [&](size_t first, size_t cols) { return SumRows{c + first, ldc, cols}; });
}

void gemm_requantized(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end,
                      const ChannelRequantize& q, void* y, size_t y_step) {
    panels(a, lda, M, b, col_begin, col_end, [&](size_t first, size_t cols) {
        ChannelRequantize panel = q;
        panel.scale += first - col_begin;
        panel.add += first - col_begin;
        return RequantizedRows(panel, static_cast<uint8_t*>(y) + first - col_begin, y_step, cols);
    });
}

void widen(PreparedB& b) {
    b.wide.resize(b.panels() * 2 * b.groups());
    for (size_t p = 0; p < b.panels(); ++p)
        widen_panel(b.panel(p), b.groups(), b.wide.data() + p * 2 * b.groups());
}

}  // namespace qx::kernels::int8::QX_ISA

#include "isa/simd_end.inl"

#else

namespace qx::kernels::int8::avx2 {
void gemm(const uint8_t*, size_t, size_t, const PreparedB&, size_t, size_t, int32_t*, size_t) {}
void gemm_requantized(const uint8_t*, size_t, size_t, const PreparedB&, size_t, size_t, const ChannelRequantize&, void*,
                      size_t) {}
void widen(PreparedB&) {}
}  // namespace qx::kernels::int8::avx2

#endif
