// AVX-512 code of the product over B in panels. Only the functions marked for AVX-512 use its
// instructions; gemm.cpp calls in here only where the processor has them.

// GCC 12 takes the undefined passthrough of the AVX-512 max and min for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "gemm_panels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#define QX_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")))
#define QX_AVX512_INLINE __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"), always_inline)) inline

namespace qx::kernels::panels {

namespace {

constexpr size_t lanes = 16;
constexpr size_t width = avx512.width, rows = avx512.rows;
// Rows of a panel ahead of the sums that are asked for: some hundred cycles of the loop.
constexpr size_t prefetch_k = 16;

QX_AVX512_INLINE __mmask16 first_lanes(size_t count) {
    return static_cast<__mmask16>((1u << count) - 1u);
}

QX_AVX512_INLINE __m512 activate(__m512 x, Activation activation, __m512 low, __m512 high) {
    // max/min return their second operand for NaN and equal values, as the operations keep x.
    if (activation == Activation::relu)
        return _mm512_max_ps(_mm512_setzero_ps(), x);
    if (activation == Activation::clamp)
        return _mm512_min_ps(high, _mm512_max_ps(low, x));
    return x;
}

// One k of R rows times the panel's two vectors.
template <size_t R, bool Ahead>
QX_AVX512_INLINE void step(__m512 (&acc)[R][2], const float* a, const float* b, size_t b_step) {
    if constexpr (Ahead) {
        _mm_prefetch(reinterpret_cast<const char*>(b + prefetch_k * b_step), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b + prefetch_k * b_step + lanes), _MM_HINT_T0);
    }
    const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + lanes);
#pragma GCC unroll 12
    for (size_t i = 0; i < R; ++i) {
        const __m512 x = _mm512_set1_ps(a[i]);
        acc[i][0] = _mm512_fmadd_ps(x, b0, acc[i][0]);
        acc[i][1] = _mm512_fmadd_ps(x, b1, acc[i][1]);
    }
}

// R rows of C times the panel's two vectors, summed over the range of K in registers.
template <size_t R>
QX_AVX512 void block(const Block& job) {
    __m512 acc[R][2];
#pragma GCC unroll 12
    for (size_t i = 0; i < R; ++i)
        acc[i][0] = acc[i][1] = _mm512_setzero_ps();
    // C's rows lie a page or more apart in large products: their lines are asked for now, so
    // that the stores (and the sums added to, after the first range of K) find them near.
#pragma GCC unroll 12
    for (size_t i = 0; i < R; ++i) {
        _mm_prefetch(reinterpret_cast<const char*>(job.c + i * job.ldc), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(job.c + i * job.ldc + width - 1), _MM_HINT_T0);
    }
    const float* a = job.a;
    const float* b = job.b;
    const size_t b_step = job.b_step;
    size_t k = job.K;
    if constexpr (R == 1) {
        // One row has two chains of sums, which would wait on the FMA's latency: four more
        // chains over every fourth k keep both FMA units busy.
        __m512 part[4][2];
        for (auto& p : part)
            p[0] = p[1] = _mm512_setzero_ps();
        for (; k >= 4; k -= 4, b += 4 * b_step, a += 4 * rows)
#pragma GCC unroll 4
            for (size_t u = 0; u < 4; ++u) {
                const __m512 x = _mm512_set1_ps(a[u * rows]);
                part[u][0] = _mm512_fmadd_ps(x, _mm512_loadu_ps(b + u * b_step), part[u][0]);
                part[u][1] = _mm512_fmadd_ps(x, _mm512_loadu_ps(b + u * b_step + lanes), part[u][1]);
            }
        for (size_t v = 0; v < 2; ++v)
            acc[0][v] = _mm512_add_ps(_mm512_add_ps(part[0][v], part[1][v]), _mm512_add_ps(part[2][v], part[3][v]));
    }
    // The panel streams from the outer caches for the first block of rows: its lines are asked
    // for some k ahead, as long as that lies within the range.
#pragma GCC unroll 2
    for (; k > prefetch_k; --k, b += b_step, a += rows)
        step<R, true>(acc, a, b, b_step);
#pragma GCC unroll 2
    for (; k > 0; --k, b += b_step, a += rows)
        step<R, false>(acc, a, b, b_step);
    const __m512 low = _mm512_set1_ps(job.low), high = _mm512_set1_ps(job.high);
    const size_t cols = job.col_count;
    // Lanes of each vector that exist: the tail masks only the part past the last column.
    const __mmask16 masks[2] = {first_lanes(cols >= lanes ? lanes : cols),
                                first_lanes(cols >= 2 * lanes ? lanes : (cols > lanes ? cols - lanes : 0))};
    const bool bias = job.finish && job.bias;
    __m512 column_bias[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
    if (bias && !job.bias_per_row)
        for (size_t v = 0; v < 2; ++v)
            column_bias[v] = _mm512_maskz_loadu_ps(masks[v], job.bias + v * lanes);
#pragma GCC unroll 12
    for (size_t i = 0; i < R; ++i) {
        float* c = job.c + i * job.ldc;
        const __m512 row_bias = bias && job.bias_per_row ? _mm512_set1_ps(job.bias[i]) : _mm512_setzero_ps();
        for (size_t v = 0; v < 2; ++v) {
            if (!masks[v])
                continue;
            __m512 y = acc[i][v];
            if (job.accumulate)
                y = _mm512_add_ps(y, _mm512_maskz_loadu_ps(masks[v], c + v * lanes));
            if (bias)
                y = _mm512_add_ps(y, job.bias_per_row ? row_bias : column_bias[v]);
            if (job.finish)
                y = activate(y, job.activation, low, high);
            _mm512_mask_storeu_ps(c + v * lanes, masks[v], y);
        }
    }
}

}  // namespace

QX_AVX512 void block_avx512(const Block& job) {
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
    case 6:
        return block<6>(job);
    case 7:
        return block<7>(job);
    case 8:
        return block<8>(job);
    case 9:
        return block<9>(job);
    case 10:
        return block<10>(job);
    case 11:
        return block<11>(job);
    default:
        return block<12>(job);
    }
}

}  // namespace qx::kernels::panels

#else

namespace qx::kernels::panels {
void block_avx512(const Block&) {}
}  // namespace qx::kernels::panels

#endif
