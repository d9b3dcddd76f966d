// The depthwise strip with AVX2 and FMA: eight channels per vector. conv_depthwise.cpp calls in
// here only where the processor has the instructions.

#include <algorithm>
#include <cstdint>

#include "conv_depthwise.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Every function below is compiled for these instructions (clang spells the pragma otherwise).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace qx::kernels::depthwise {

namespace {

using V = __m256;
constexpr size_t lanes = 8;

// All bits set in the first n of eight 32-bit lanes.
inline __m256i first(size_t n) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(std::min(n, lanes))), index);
}
inline V vzero() { return _mm256_setzero_ps(); }
inline V vset1(float x) { return _mm256_set1_ps(x); }
inline V vload(const float* p) { return _mm256_loadu_ps(p); }
inline V vload_n(const float* p, size_t n) { return n >= lanes ? vload(p) : _mm256_maskload_ps(p, first(n)); }
inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
inline void vstore_n(float* p, V v, size_t n) {
    if (n >= lanes)
        vstore(p, v);
    else
        _mm256_maskstore_ps(p, first(n), v);
}
inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
inline V vadd(V a, V b) { return _mm256_add_ps(a, b); }
inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
inline V vmin(V a, V b) { return _mm256_min_ps(a, b); }

// r[i][k] becomes r[k][i]: pairs, then quads within 128-bit halves, then the halves.
inline void transpose(V* r) {
    V t[8];
    #pragma GCC unroll 16
    for (size_t i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    #pragma GCC unroll 16
    for (size_t i = 0; i < 8; i += 4) {
        r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
        r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
    }
    #pragma GCC unroll 16
    for (size_t i = 0; i < 4; ++i) {
        t[i] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x20);
        t[i + 4] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x31);
    }
    #pragma GCC unroll 16
    for (size_t i = 0; i < 8; ++i)
        r[i] = t[i];
}

#include "conv_depthwise_lanes.inl"

}  // namespace

void strip_avx2(const StripJob& job) {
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
void strip_avx2(const StripJob&) {}
}  // namespace qx::kernels::depthwise

#endif
