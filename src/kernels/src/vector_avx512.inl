// The vector primitives of vector_avx2.inl for AVX-512: sixteen floats per vector, the same
// names and contracts, and the same region up to vector_end.inl.

// GCC 12 takes the undefined passthrough of the AVX-512 max and min for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quorvix/kernels/epilogue.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
#endif

namespace qx::kernels {

namespace {

using V = __m512;
constexpr size_t lanes = 16;
constexpr size_t registers = 32;

inline __mmask16 first(size_t n) {
    return static_cast<__mmask16>(n >= lanes ? 0xffffu : (1u << n) - 1u);
}
inline V vzero() { return _mm512_setzero_ps(); }
inline V vset1(float x) { return _mm512_set1_ps(x); }
inline V vbroadcast(const float* p) { return _mm512_set1_ps(*p); }
inline V vload(const float* p) { return _mm512_loadu_ps(p); }
inline V vload_n(const float* p, size_t n) { return _mm512_maskz_loadu_ps(first(n), p); }
inline void vstore(float* p, V v) { _mm512_storeu_ps(p, v); }
inline void vstore_n(float* p, V v, size_t n) { _mm512_mask_storeu_ps(p, first(n), v); }
// Here the mask.
struct Part {
    __mmask16 mask;
};
inline Part part(size_t n) { return {first(n)}; }
inline V vload_n(const float* p, Part part) { return _mm512_maskz_loadu_ps(part.mask, p); }
inline void vstore_n(float* p, V v, Part part) { _mm512_mask_storeu_ps(p, part.mask, v); }
inline V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
inline V vadd(V a, V b) { return _mm512_add_ps(a, b); }
inline V vmax(V a, V b) { return _mm512_max_ps(a, b); }
inline V vmin(V a, V b) { return _mm512_min_ps(a, b); }

inline V later_max(V best, V v) {
    const __mmask16 take = _mm512_cmp_ps_mask(v, best, _CMP_GT_OQ) | _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    return _mm512_mask_blend_ps(take, best, v);
}
inline V upper_half(V v) {
    return _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(3, 2, 3, 2));
}
inline bool any_nan(V a, V b) {
    return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q) != 0;
}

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

#include "vector_shared.inl"

}  // namespace

}  // namespace qx::kernels
