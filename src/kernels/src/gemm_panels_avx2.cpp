// AVX2 code of the product over B in panels. Only the functions marked for AVX2 use its
// instructions; gemm.cpp calls in here only where the processor has them.

#include <immintrin.h>

#include "gemm_panels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#define QX_AVX2 __attribute__((target("avx2,fma")))
#define QX_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

namespace qx::kernels::panels {

namespace {

constexpr size_t lanes = 8;
constexpr size_t rows = avx2.rows;
// Rows of a panel ahead of the sums that are asked for: some hundred cycles of the loop.
constexpr size_t prefetch_k = 16;

QX_AVX2_INLINE __m256i first_lanes(size_t count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

QX_AVX2_INLINE __m256 activate(__m256 x, Activation activation, __m256 low, __m256 high) {
    // max/min return their second operand for NaN and equal values, as the operations keep x.
    if (activation == Activation::relu)
        return _mm256_max_ps(_mm256_setzero_ps(), x);
    if (activation == Activation::clamp)
        return _mm256_min_ps(high, _mm256_max_ps(low, x));
    return x;
}

// One k of R rows times the panel's two vectors.
template <size_t R, bool Ahead>
QX_AVX2_INLINE void step(__m256 (&acc)[R][2], const float* a, const float* b, size_t b_step) {
    if constexpr (Ahead)
        _mm_prefetch(reinterpret_cast<const char*>(b + prefetch_k * b_step), _MM_HINT_T0);
    const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + lanes);
#pragma GCC unroll 6
    for (size_t i = 0; i < R; ++i) {
        const __m256 x = _mm256_broadcast_ss(a + i);
        acc[i][0] = _mm256_fmadd_ps(x, b0, acc[i][0]);
        acc[i][1] = _mm256_fmadd_ps(x, b1, acc[i][1]);
    }
}

// R rows of C times the panel's two vectors, summed over the range of K in registers.
template <size_t R>
QX_AVX2 void block(const Block& job) {
    __m256 acc[R][2];
#pragma GCC unroll 6
    for (size_t i = 0; i < R; ++i)
        acc[i][0] = acc[i][1] = _mm256_setzero_ps();
    const float* a = job.a;
    const float* b = job.b;
    const size_t b_step = job.b_step;
    // The panel streams from the outer caches for the first block of rows: its line is asked for
    // some k ahead, as long as that lies within the range.
    size_t k = job.K;
    for (; k > prefetch_k; --k, b += b_step, a += rows)
        step<R, true>(acc, a, b, b_step);
    for (; k > 0; --k, b += b_step, a += rows)
        step<R, false>(acc, a, b, b_step);
    const __m256 low = _mm256_set1_ps(job.low), high = _mm256_set1_ps(job.high);
    const size_t cols = job.col_count;
    const __m256i tail = first_lanes(cols % lanes);
    const bool bias = job.finish && job.bias;
    __m256 column_bias[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
    if (bias && !job.bias_per_row) {
        // Only the columns that exist are read.
        column_bias[0] = cols >= lanes ? _mm256_loadu_ps(job.bias) : _mm256_maskload_ps(job.bias, tail);
        if (cols > lanes)
            column_bias[1] = cols >= 2 * lanes ? _mm256_loadu_ps(job.bias + lanes) : _mm256_maskload_ps(job.bias + lanes, tail);
    }
#pragma GCC unroll 6
    for (size_t i = 0; i < R; ++i) {
        float* c = job.c + i * job.ldc;
        const __m256 row_bias = bias && job.bias_per_row ? _mm256_set1_ps(job.bias[i]) : _mm256_setzero_ps();
        for (size_t v = 0; v < 2; ++v) {
            const bool whole = (v + 1) * lanes <= cols;
            if (!whole && v * lanes >= cols)
                continue;
            __m256 y = acc[i][v];
            if (job.accumulate)
                y = _mm256_add_ps(y, whole ? _mm256_loadu_ps(c + v * lanes) : _mm256_maskload_ps(c + v * lanes, tail));
            if (bias)
                y = _mm256_add_ps(y, job.bias_per_row ? row_bias : column_bias[v]);
            if (job.finish)
                y = activate(y, job.activation, low, high);
            if (whole)
                _mm256_storeu_ps(c + v * lanes, y);
            else
                _mm256_maskstore_ps(c + v * lanes, tail, y);
        }
    }
}

// in[i * ld_in + j] for i, j < 8 into out[j * ld_out + i].
QX_AVX2_INLINE void transpose_8x8(const float* in, size_t ld_in, float* out, size_t ld_out) {
    __m256 r[8], t[8];
    for (size_t i = 0; i < 8; ++i)
        r[i] = _mm256_loadu_ps(in + i * ld_in);
    for (size_t i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (size_t i = 0; i < 8; i += 4) {
        r[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (size_t j = 0; j < 4; ++j) {
        _mm256_storeu_ps(out + j * ld_out, _mm256_permute2f128_ps(r[j], r[j + 4], 0x20));
        _mm256_storeu_ps(out + (j + 4) * ld_out, _mm256_permute2f128_ps(r[j], r[j + 4], 0x31));
    }
}

}  // namespace

QX_AVX2 void transpose_avx2(const float* in, size_t ld_in, size_t rows, size_t cols, float* out, size_t ld_out) {
    const size_t whole_rows = rows / 8 * 8, whole_cols = cols / 8 * 8;
    for (size_t j = 0; j < whole_cols; j += 8) {
        for (size_t i = 0; i < whole_rows; i += 8)
            transpose_8x8(in + i * ld_in + j, ld_in, out + j * ld_out + i, ld_out);
        for (size_t c = j; c < j + 8; ++c)
            for (size_t i = whole_rows; i < rows; ++i)
                out[c * ld_out + i] = in[i * ld_in + c];
    }
    for (size_t c = whole_cols; c < cols; ++c)
        for (size_t i = 0; i < rows; ++i)
            out[c * ld_out + i] = in[i * ld_in + c];
}

QX_AVX2 void block_avx2(const Block& job) {
    switch (job.row_count) {
    case 1:
        return block<1>(job);
    case 2:
        return block<2>(job);
    case 3:
        return block<3>(job);
    case 4:
        return block<4>(job);
    case 5:
        return block<5>(job);
    default:
        return block<6>(job);
    }
}

}  // namespace qx::kernels::panels

#else

namespace qx::kernels::panels {
void block_avx2(const Block&) {}
void transpose_avx2(const float*, size_t, size_t, size_t, float*, size_t) {}
}  // namespace qx::kernels::panels

#endif
