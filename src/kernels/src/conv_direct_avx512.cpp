// AVX-512 code of the direct convolution. Only the functions marked for AVX-512 use its
// instructions; convolution.cpp calls in here only where the processor has them.

// GCC 12 takes the undefined passthrough of the AVX-512 max and min for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>

#include "conv_direct.hpp"

#if defined(__x86_64__) || defined(__i386__)

#define QX_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")))
#define QX_AVX512_INLINE __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"), always_inline)) inline

namespace qx::kernels::direct {

namespace {

constexpr size_t lanes = 16;

QX_AVX512_INLINE __m512 activate(__m512 x, Activation activation, __m512 low, __m512 high) {
    // max/min return their second operand for NaN and for equal values: x passes through as the
    // operations' x < 0 ? 0 : x and x < low ? low : (x > high ? high : x) have it.
    if (activation == Activation::relu)
        return _mm512_max_ps(_mm512_setzero_ps(), x);
    if (activation == Activation::clamp)
        return _mm512_min_ps(high, _mm512_max_ps(low, x));
    return x;
}

// The pooling rule: a later value replaces the best so far when greater or NaN (a NaN stays
// until a later NaN, and of equal values the first is kept).
QX_AVX512_INLINE __m512 later_max(__m512 best, __m512 v) {
    const __mmask16 take = _mm512_cmp_ps_mask(v, best, _CMP_GT_OQ) | _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    return _mm512_mask_blend_ps(take, best, v);
}

// The maxima of the 2x2 windows of two result rows of 16 columns, in lanes 0 .. 7: each row's
// pairs first, then the two rows, so the windows' elements come in row-major order. Where no
// value is NaN and equal values have equal bits (`sums`: no -0 among them), the plain maximum
// is the rule's.
QX_AVX512_INLINE __m512 pool_rows(__m512 top, __m512 bottom, bool sums) {
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    // Lanes 0 .. 7 the top row's pairs, 8 .. 15 the bottom row's.
    const __m512 left = _mm512_permutex2var_ps(top, even, bottom), right = _mm512_permutex2var_ps(top, odd, bottom);
    if (sums && _mm512_cmp_ps_mask(top, bottom, _CMP_UNORD_Q) == 0) {
        const __m512 pairs = _mm512_max_ps(left, right);
        return _mm512_max_ps(pairs, _mm512_shuffle_f32x4(pairs, pairs, _MM_SHUFFLE(3, 2, 3, 2)));
    }
    const __m512 pairs = later_max(left, right);
    return later_max(pairs, _mm512_shuffle_f32x4(pairs, pairs, _MM_SHUFFLE(3, 2, 3, 2)));
}

QX_AVX512_INLINE __mmask16 first_lanes(size_t count) {
    return static_cast<__mmask16>(count >= lanes ? 0xffffu : (1u << count) - 1u);
}

// The bias (null: none) and the activation.
QX_AVX512_INLINE __m512 finish(__m512 x, const float* bias, __m512 b, Activation activation, __m512 low, __m512 high) {
    return activate(bias ? _mm512_add_ps(x, b) : x, activation, low, high);
}

// Every channel of the block times vectors [col, col + V * 16) of R result rows, kept in
// 8 * R * V registers over every tap. KW 0: the kernel's width known only at run time.
template <size_t R, size_t V, size_t KW>
QX_AVX512 void tile(const RowJob& job, size_t col) {
    constexpr size_t C = block;
    __m512 acc[C][R][V];
#pragma GCC unroll 8
    for (size_t c = 0; c < C; ++c)
#pragma GCC unroll 2
        for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 3
            for (size_t v = 0; v < V; ++v)
                acc[c][r][v] = _mm512_setzero_ps();
    // Locals: stores through the job's pointers could otherwise alias its fields.
    const Tap* taps = job.taps;
    const size_t tap_count = job.tap_count;
    const size_t* offsets = job.kw_offsets;
    const size_t kw_count = KW ? KW : job.kw_count;
    const size_t next_row = job.next_row;
    const float* weights = job.weights;
    for (size_t t = 0; t < tap_count; ++t) {
        const float* row = taps[t].row + col;
        const float* w = weights + taps[t].weights;
#pragma GCC unroll 4
        for (size_t k = 0; k < kw_count; ++k, w += block) {
            const float* x = row + offsets[k];
            __m512 in[R][V];
#pragma GCC unroll 2
            for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 3
                for (size_t v = 0; v < V; ++v)
                    in[r][v] = _mm512_loadu_ps(x + r * next_row + v * lanes);
#pragma GCC unroll 8
            for (size_t c = 0; c < C; ++c) {
                const __m512 weight = _mm512_set1_ps(w[c]);
#pragma GCC unroll 2
                for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 3
                    for (size_t v = 0; v < V; ++v)
                        acc[c][r][v] = _mm512_fmadd_ps(weight, in[r][v], acc[c][r][v]);
            }
        }
    }
    const size_t channels = job.channels;
    const size_t width = job.width - col;
    const __m512 low = _mm512_set1_ps(job.low), high = _mm512_set1_ps(job.high);
    const Activation activation = job.activation;
    const float* bias = job.bias;
    const size_t out_stride = job.out_stride, out_row = job.out_row;
    const bool pool = job.pool;
    float* out = job.out + (pool ? col / 2 : col);
    // Pooled: the sums first, then the bias and activation on a quarter of the values. Both are
    // monotonic, sums are never -0 and NaN passes through both, so the result is the same, except
    // for clamp bounds of zero, whose sign the order could change.
    const bool pool_first = activation != Activation::clamp || (job.low != 0.0f && job.high != 0.0f);
#pragma GCC unroll 8
    for (size_t c = 0; c < C; ++c) {
        if (c >= channels)
            break;
        const __m512 b = bias ? _mm512_set1_ps(bias[c]) : _mm512_setzero_ps();
        if constexpr (R == 2 && V == 1) {
            if (pool) {
                const __m512 m =
                    pool_first ? finish(pool_rows(acc[c][0][0], acc[c][1][0], true), bias, b, activation, low, high)
                               : pool_rows(finish(acc[c][0][0], bias, b, activation, low, high),
                                           finish(acc[c][1][0], bias, b, activation, low, high), false);
                _mm512_mask_storeu_ps(out + c * out_stride, first_lanes(std::min(width / 2, lanes / 2)), m);
                continue;
            }
        }
#pragma GCC unroll 2
        for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 3
            for (size_t v = 0; v < V; ++v) {
                if (v * lanes >= width)
                    break;
                _mm512_mask_storeu_ps(out + c * out_stride + r * out_row + v * lanes, first_lanes(width - v * lanes),
                                      finish(acc[c][r][v], bias, b, activation, low, high));
            }
    }
}

template <size_t KW>
QX_AVX512 void row(const RowJob& job) {
    size_t vectors = (job.width + lanes - 1) / lanes;
    if (job.rows == 2) {
        // Eight channels of two rows of one vector: 16 sums.
        for (size_t v = 0; v < vectors; ++v)
            tile<2, 1, KW>(job, v * lanes);
        return;
    }
    // One row's vectors in runs of three where it can (24 sums beside the inputs fill the
    // registers), else two: 4 = 2 + 2, 5 = 3 + 2, 7 = 3 + 2 + 2.
    for (size_t col = 0; vectors > 0;) {
        const size_t v = vectors == 4 || vectors == 2 ? 2 : (vectors == 1 ? 1 : 3);
        if (v == 3)
            tile<1, 3, KW>(job, col);
        else if (v == 2)
            tile<1, 2, KW>(job, col);
        else
            tile<1, 1, KW>(job, col);
        col += v * lanes;
        vectors -= v;
    }
}

}  // namespace

QX_AVX512 void pad_avx512(const float* src, size_t lo, size_t hi, size_t length, float* dst) {
    for (size_t i = 0; i < lo; i += lanes)
        _mm512_mask_storeu_ps(dst + i, first_lanes(lo - i), _mm512_setzero_ps());
    for (size_t i = lo; i < hi; i += lanes) {
        const __mmask16 mask = first_lanes(hi - i);
        _mm512_mask_storeu_ps(dst + i, mask, _mm512_maskz_loadu_ps(mask, src + (i - lo)));
    }
    for (size_t i = hi; i < length; i += lanes)
        _mm512_mask_storeu_ps(dst + i, first_lanes(length - i), _mm512_setzero_ps());
}

QX_AVX512 void row_avx512(const RowJob& job) {
    if (job.kw_count == 3)
        row<3>(job);
    else
        row<0>(job);
}

}  // namespace qx::kernels::direct

#else

namespace qx::kernels::direct {
void row_avx512(const RowJob&) {}
void pad_avx512(const float*, size_t, size_t, size_t, float*) {}
}  // namespace qx::kernels::direct

#endif
