// AVX2 code of the direct convolution. Only the functions marked for AVX2 use its instructions;
// the rest of the library stays baseline x86-64, and convolution.cpp calls in here only where the
// processor has them.

#include <immintrin.h>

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

// Channels [half, half + C) of the block times vectors [col, col + V * 8) of the row, kept in
// C * V registers over every tap. KW 0: the kernel's width known only at run time.
template <size_t C, size_t V, size_t KW>
QX_AVX2 void tile(const RowJob& job, size_t half, size_t col) {
    __m256 acc[C][V];
#pragma GCC unroll 8
    for (size_t c = 0; c < C; ++c)
#pragma GCC unroll 4
        for (size_t v = 0; v < V; ++v)
            acc[c][v] = _mm256_setzero_ps();
    // Locals: stores through the job's pointers could otherwise alias its fields.
    const Tap* taps = job.taps;
    const size_t tap_count = job.tap_count;
    const size_t* offsets = job.kw_offsets;
    const size_t kw_count = KW ? KW : job.kw_count;
    const float* weights = job.weights + half;
    for (size_t t = 0; t < tap_count; ++t) {
        const float* row = taps[t].row + col;
        const float* w = weights + taps[t].weights;
#pragma GCC unroll 4
        for (size_t k = 0; k < kw_count; ++k, w += block) {
            const float* x = row + offsets[k];
            __m256 in[V];
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v)
                in[v] = _mm256_loadu_ps(x + v * lanes);
#pragma GCC unroll 8
            for (size_t c = 0; c < C; ++c) {
                const __m256 weight = _mm256_broadcast_ss(w + c);
#pragma GCC unroll 4
                for (size_t v = 0; v < V; ++v)
                    acc[c][v] = _mm256_fmadd_ps(weight, in[v], acc[c][v]);
            }
        }
    }
    const size_t channels = job.channels > half ? job.channels - half : 0;
    const size_t width = job.width - col;
    const __m256i tail = first_lanes(width % lanes);
    const __m256 low = _mm256_set1_ps(job.low), high = _mm256_set1_ps(job.high);
    const Activation activation = job.activation;
    const float* bias = job.bias ? job.bias + half : nullptr;
    float* out = job.out + half * job.out_stride + col;
    const size_t out_stride = job.out_stride;
#pragma GCC unroll 8
    for (size_t c = 0; c < C; ++c) {
        if (c >= channels)
            break;
        const __m256 b = bias ? _mm256_set1_ps(bias[c]) : _mm256_setzero_ps();
#pragma GCC unroll 4
        for (size_t v = 0; v < V; ++v) {
            __m256 y = bias ? _mm256_add_ps(acc[c][v], b) : acc[c][v];
            y = activate(y, activation, low, high);
            if ((v + 1) * lanes <= width)
                _mm256_storeu_ps(out + c * out_stride + v * lanes, y);
            else if (v * lanes < width)
                _mm256_maskstore_ps(out + c * out_stride + v * lanes, tail, y);
        }
    }
}

// A run of V vectors for every channel of the block: four channels per pass when there are
// two or three vectors (twelve or eight sums stay in registers), all eight for one.
template <size_t V, size_t KW>
QX_AVX2 void run(const RowJob& job, size_t col) {
    if constexpr (V == 1) {
        tile<block, 1, KW>(job, 0, col);
    } else {
        tile<block / 2, V, KW>(job, 0, col);
        if (job.channels > block / 2)
            tile<block / 2, V, KW>(job, block / 2, col);
    }
}

template <size_t KW>
QX_AVX2 void row(const RowJob& job) {
    // The row's vectors in runs of three where it can (the most sums that fit the registers
    // beside the inputs), else two: 4 = 2 + 2, 5 = 3 + 2, 7 = 3 + 2 + 2.
    size_t vectors = (job.width + lanes - 1) / lanes;
    for (size_t col = 0; vectors > 0;) {
        const size_t v = vectors == 4 || vectors == 2 ? 2 : (vectors == 1 ? 1 : 3);
        if (v == 3)
            run<3, KW>(job, col);
        else if (v == 2)
            run<2, KW>(job, col);
        else
            run<1, KW>(job, col);
        col += v * lanes;
        vectors -= v;
    }
}

}  // namespace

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
}  // namespace qx::kernels::direct

#endif
