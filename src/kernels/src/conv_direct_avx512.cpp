// AVX-512 code of the direct convolution. Only the functions marked for AVX-512 use its
// instructions; convolution.cpp calls in here only where the processor has them.

// GCC 12 takes the undefined passthrough of the AVX-512 max and min for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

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

// Every channel of the block times vectors [col, col + V * 16) of the row, kept in 8 * V
// registers over every tap. KW 0: the kernel's width known only at run time.
template <size_t V, size_t KW>
QX_AVX512 void tile(const RowJob& job, size_t col) {
    __m512 acc[block][V];
#pragma GCC unroll 8
    for (size_t c = 0; c < block; ++c)
#pragma GCC unroll 3
        for (size_t v = 0; v < V; ++v)
            acc[c][v] = _mm512_setzero_ps();
    // Locals: stores through the job's pointers could otherwise alias its fields.
    const Tap* taps = job.taps;
    const size_t tap_count = job.tap_count;
    const size_t* offsets = job.kw_offsets;
    const size_t kw_count = KW ? KW : job.kw_count;
    for (size_t t = 0; t < tap_count; ++t) {
        const float* row = taps[t].row + col;
        const float* w = job.weights + taps[t].weights;
#pragma GCC unroll 4
        for (size_t k = 0; k < kw_count; ++k, w += block) {
            const float* x = row + offsets[k];
            __m512 in[V];
#pragma GCC unroll 3
            for (size_t v = 0; v < V; ++v)
                in[v] = _mm512_loadu_ps(x + v * lanes);
#pragma GCC unroll 8
            for (size_t c = 0; c < block; ++c) {
                const __m512 weight = _mm512_set1_ps(w[c]);
#pragma GCC unroll 3
                for (size_t v = 0; v < V; ++v)
                    acc[c][v] = _mm512_fmadd_ps(weight, in[v], acc[c][v]);
            }
        }
    }
    const size_t channels = job.channels;
    const size_t width = job.width - col;
    const __m512 low = _mm512_set1_ps(job.low), high = _mm512_set1_ps(job.high);
    const Activation activation = job.activation;
    const float* bias = job.bias;
    float* out = job.out + col;
    const size_t out_stride = job.out_stride;
#pragma GCC unroll 8
    for (size_t c = 0; c < block; ++c) {
        if (c >= channels)
            break;
        const __m512 b = bias ? _mm512_set1_ps(bias[c]) : _mm512_setzero_ps();
#pragma GCC unroll 3
        for (size_t v = 0; v < V; ++v) {
            if (v * lanes >= width)
                break;
            const size_t n = width - v * lanes;
            const auto mask = static_cast<__mmask16>(n >= lanes ? 0xffffu : (1u << n) - 1u);
            __m512 y = bias ? _mm512_add_ps(acc[c][v], b) : acc[c][v];
            y = activate(y, activation, low, high);
            _mm512_mask_storeu_ps(out + c * out_stride + v * lanes, mask, y);
        }
    }
}

template <size_t KW>
QX_AVX512 void row(const RowJob& job) {
    // The row's vectors in runs of three where it can (24 sums beside the inputs fill the
    // registers), else two: 4 = 2 + 2, 5 = 3 + 2, 7 = 3 + 2 + 2.
    size_t vectors = (job.width + lanes - 1) / lanes;
    for (size_t col = 0; vectors > 0;) {
        const size_t v = vectors == 4 || vectors == 2 ? 2 : (vectors == 1 ? 1 : 3);
        if (v == 3)
            tile<3, KW>(job, col);
        else if (v == 2)
            tile<2, KW>(job, col);
        else
            tile<1, KW>(job, col);
        col += v * lanes;
        vectors -= v;
    }
}

}  // namespace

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
}  // namespace qx::kernels::direct

#endif
