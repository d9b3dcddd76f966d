// AVX2 code of the direct convolution. Only the functions marked for AVX2 use its instructions;
// the rest of the library stays baseline x86-64, and convolution.cpp calls in here only where the
// processor has them.

#include <immintrin.h>

#include <algorithm>

#include "conv_direct.hpp"

#if defined(__x86_64__) || defined(__i386__)

#define QX_AVX2 __attribute__((target("avx2,fma")))
#define QX_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

namespace qx::kernels::direct {

namespace {

constexpr size_t lanes = 8;

// Lanes [0, count) on, for the stores of a row's last, partial vector.
QX_AVX2_INLINE __m256i first_lanes(size_t count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

QX_AVX2_INLINE __m256 activate(__m256 x, Activation activation, __m256 low, __m256 high) {
    // max/min return their second operand for NaN and for equal values: x passes through as the
    // operations' x < 0 ? 0 : x and x < low ? low : (x > high ? high : x) have it.
    if (activation == Activation::relu)
        return _mm256_max_ps(_mm256_setzero_ps(), x);
    if (activation == Activation::clamp)
        return _mm256_min_ps(high, _mm256_max_ps(low, x));
    return x;
}

// The pooling rule: a later value replaces the best so far when greater or NaN (a NaN stays
// until a later NaN, and of equal values the first is kept).
QX_AVX2_INLINE __m256 later_max(__m256 best, __m256 v) {
    const __m256 take = _mm256_or_ps(_mm256_cmp_ps(v, best, _CMP_GT_OQ), _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    return _mm256_blendv_ps(best, v, take);
}

// The maxima of the 2x2 windows of two result rows of 8 columns, in lanes 0 .. 3: each row's
// pairs first, then the two rows, so the windows' elements come in row-major order.
QX_AVX2_INLINE __m256 pool_rows(__m256 top, __m256 bottom) {
    // Within each 128-bit lane the shuffles give two of the top row's columns, then two of the
    // bottom row's; the permute of 64-bit pairs 0, 2, 1, 3 puts the top row's four first.
    const __m256 even = _mm256_shuffle_ps(top, bottom, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd = _mm256_shuffle_ps(top, bottom, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 pairs = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(later_max(even, odd)), _MM_SHUFFLE(3, 1, 2, 0)));
    return later_max(pairs, _mm256_permute2f128_ps(pairs, pairs, 0x11));
}

// The bias (null: none) and the activation.
QX_AVX2_INLINE __m256 finish(__m256 x, const float* bias, __m256 b, Activation activation, __m256 low, __m256 high) {
    return activate(bias ? _mm256_add_ps(x, b) : x, activation, low, high);
}

// Stores lanes [0, count) of y, count at most 8.
QX_AVX2_INLINE void store_first(float* out, __m256 y, size_t count) {
    if (count >= lanes)
        _mm256_storeu_ps(out, y);
    else
        _mm256_maskstore_ps(out, first_lanes(count), y);
}

// Channels [half, half + C) of the block times vectors [col, col + V * 8) of R result rows,
// kept in C * R * V registers over every tap. KW 0: the kernel's width known only at run time.
template <size_t C, size_t R, size_t V, size_t KW>
QX_AVX2 void tile(const RowJob& job, size_t half, size_t col) {
    __m256 acc[C][R][V];
#pragma GCC unroll 8
    for (size_t c = 0; c < C; ++c)
#pragma GCC unroll 2
        for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v)
                acc[c][r][v] = _mm256_setzero_ps();
    // Locals: stores through the job's pointers could otherwise alias its fields.
    const Tap* taps = job.taps;
    const size_t tap_count = job.tap_count;
    const size_t* offsets = job.kw_offsets;
    const size_t kw_count = KW ? KW : job.kw_count;
    const size_t next_row = job.next_row;
    const float* weights = job.weights + half;
    for (size_t t = 0; t < tap_count; ++t) {
        const float* row = taps[t].row + col;
        const float* w = weights + taps[t].weights;
#pragma GCC unroll 4
        for (size_t k = 0; k < kw_count; ++k, w += block) {
            const float* x = row + offsets[k];
            __m256 in[R][V];
#pragma GCC unroll 2
            for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
                for (size_t v = 0; v < V; ++v)
                    in[r][v] = _mm256_loadu_ps(x + r * next_row + v * lanes);
#pragma GCC unroll 8
            for (size_t c = 0; c < C; ++c) {
                const __m256 weight = _mm256_broadcast_ss(w + c);
#pragma GCC unroll 2
                for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
                    for (size_t v = 0; v < V; ++v)
                        acc[c][r][v] = _mm256_fmadd_ps(weight, in[r][v], acc[c][r][v]);
            }
        }
    }
    const size_t channels = job.channels > half ? job.channels - half : 0;
    const size_t width = job.width - col;
    const __m256 low = _mm256_set1_ps(job.low), high = _mm256_set1_ps(job.high);
    const Activation activation = job.activation;
    const float* bias = job.bias ? job.bias + half : nullptr;
    const size_t out_stride = job.out_stride, out_row = job.out_row;
    const bool pool = job.pool;
    float* out = job.out + half * out_stride + (pool ? col / 2 : col);
    // Pooled: the sums first, then the bias and activation on a quarter of the values. Both are
    // monotonic, sums are never -0 and NaN passes through both, so the result is the same, except
    // for clamp bounds of zero, whose sign the order could change.
    const bool pool_first = activation != Activation::clamp || (job.low != 0.0f && job.high != 0.0f);
#pragma GCC unroll 8
    for (size_t c = 0; c < C; ++c) {
        if (c >= channels)
            break;
        const __m256 b = bias ? _mm256_set1_ps(bias[c]) : _mm256_setzero_ps();
        if constexpr (R == 2 && V == 1) {
            if (pool) {
                const __m256 m = pool_first ? finish(pool_rows(acc[c][0][0], acc[c][1][0]), bias, b, activation, low, high)
                                            : pool_rows(finish(acc[c][0][0], bias, b, activation, low, high),
                                                        finish(acc[c][1][0], bias, b, activation, low, high));
                store_first(out + c * out_stride, m, std::min(width / 2, lanes / 2));
                continue;
            }
        }
#pragma GCC unroll 2
        for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v) {
                if (v * lanes >= width)
                    break;
                store_first(out + c * out_stride + r * out_row + v * lanes,
                            finish(acc[c][r][v], bias, b, activation, low, high), width - v * lanes);
            }
    }
}

// A run of V vectors for every channel of the block, in passes whose sums fit the registers
// beside the inputs: one row of one vector takes all eight channels, two or three vectors
// four (twelve or eight sums); two rows take four channels of one vector.
template <size_t R, size_t V, size_t KW>
QX_AVX2 void run(const RowJob& job, size_t col) {
    if constexpr (R == 1 && V == 1) {
        tile<block, 1, 1, KW>(job, 0, col);
    } else {
        tile<block / 2, R, V, KW>(job, 0, col);
        if (job.channels > block / 2)
            tile<block / 2, R, V, KW>(job, block / 2, col);
    }
}

template <size_t KW>
QX_AVX2 void row(const RowJob& job) {
    size_t vectors = (job.width + lanes - 1) / lanes;
    if (job.rows == 2) {
        // Four channels of two rows of one vector: 8 sums.
        for (size_t v = 0; v < vectors; ++v)
            run<2, 1, KW>(job, v * lanes);
        return;
    }
    // One row's vectors in runs of three where it can (the most sums that fit the registers
    // beside the inputs), else two: 4 = 2 + 2, 5 = 3 + 2, 7 = 3 + 2 + 2.
    for (size_t col = 0; vectors > 0;) {
        const size_t v = vectors == 4 || vectors == 2 ? 2 : (vectors == 1 ? 1 : 3);
        if (v == 3)
            run<1, 3, KW>(job, col);
        else if (v == 2)
            run<1, 2, KW>(job, col);
        else
            run<1, 1, KW>(job, col);
        col += v * lanes;
        vectors -= v;
    }
}

}  // namespace

QX_AVX2 void pad_avx2(const float* src, size_t lo, size_t hi, size_t length, float* dst) {
    const __m256 zero = _mm256_setzero_ps();
    for (size_t i = 0; i < lo; i += lanes)
        store_first(dst + i, zero, lo - i);
    for (size_t i = lo; i < hi; i += lanes) {
        const size_t count = hi - i;
        if (count >= lanes)
            _mm256_storeu_ps(dst + i, _mm256_loadu_ps(src + (i - lo)));
        else
            _mm256_maskstore_ps(dst + i, first_lanes(count), _mm256_maskload_ps(src + (i - lo), first_lanes(count)));
    }
    for (size_t i = hi; i < length; i += lanes)
        store_first(dst + i, zero, length - i);
}

QX_AVX2 void row_avx2(const RowJob& job) {
    if (job.kw_count == 3)
        row<3>(job);
    else
        row<0>(job);
}

}  // namespace qx::kernels::direct

#else

namespace qx::kernels::direct {
void row_avx2(const RowJob&) {}
void pad_avx2(const float*, size_t, size_t, size_t, float*) {}
}  // namespace qx::kernels::direct

#endif
