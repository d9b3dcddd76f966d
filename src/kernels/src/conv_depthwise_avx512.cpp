// The depthwise strip with AVX-512: sixteen channels per vector. conv_depthwise.cpp calls in
// here only where the processor has the instructions.

#include <algorithm>

#include "conv_depthwise.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Every function below is compiled for these instructions (clang spells the pragma otherwise).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
#endif

namespace qx::kernels::depthwise {

namespace {

using V = __m512;
constexpr size_t lanes = 16;

inline __mmask16 first(size_t n) {
    return static_cast<__mmask16>(n >= lanes ? 0xffffu : (1u << n) - 1u);
}
inline V vzero() { return _mm512_setzero_ps(); }
inline V vset1(float x) { return _mm512_set1_ps(x); }
inline V vload(const float* p) { return _mm512_loadu_ps(p); }
inline V vload_n(const float* p, size_t n) { return _mm512_maskz_loadu_ps(first(n), p); }
inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
inline void vstore_n(float* p, V v, size_t n) { _mm512_mask_storeu_ps(p, first(n), v); }
inline V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
inline V vadd(V a, V b) { return _mm512_add_ps(a, b); }
inline V vmax(V a, V b) { return _mm512_max_ps(a, b); }
inline V vmin(V a, V b) { return _mm512_min_ps(a, b); }

// r[i][k] becomes r[k][i]: pairs, then quads within 128-bit lanes, then the 128-bit lanes.
inline void transpose(V* r) {
    V t[16];
    #pragma GCC unroll 16
    for (size_t i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    #pragma GCC unroll 16
    for (size_t i = 0; i < 16; i += 4) {
        r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
        r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xee);
        r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xee);
    }
    #pragma GCC unroll 16
    for (size_t h = 0; h < 16; h += 8)
        #pragma GCC unroll 16
        for (size_t i = 0; i < 4; ++i) {
            t[h + i] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0x88);
            t[h + i + 4] = _mm512_shuffle_f32x4(r[h + i], r[h + i + 4], 0xdd);
        }
    #pragma GCC unroll 16
    for (size_t i = 0; i < 8; ++i) {
        r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
        r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xdd);
    }
}

#include "conv_depthwise_lanes.inl"

}  // namespace

void strip_avx512(const StripJob& job) {
    run_strip(job);
}

}  // namespace qx::kernels::depthwise

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace qx::kernels::depthwise {
void strip_avx512(const StripJob&) {}
}  // namespace qx::kernels::depthwise

#endif
