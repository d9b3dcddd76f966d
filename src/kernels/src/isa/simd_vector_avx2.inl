// The vector primitives of the kernels written once over them (conv_depthwise_lanes.inl,
// conv_direct_lanes.inl, gemm_panels_lanes.inl), for AVX2 with FMA: eight floats per vector;
// simd_vector_avx512.inl defines the same names for AVX-512. A unit includes this at file scope,
// before the kernel: from here to simd_end.inl every function is compiled for these
// instructions, while the rest of the library stays baseline x86-64. The primitives lie in an
// anonymous namespace of qx::kernels, each unit's own copy; no include guard.
//
// V holds `lanes` floats. vload_n and vstore_n touch only the first n lanes (n of `lanes` or
// more: all of them), given as a count or as a Part made once; the lanes they leave read as zero.
// later_max is the pooling rule, any_nan whether either vector holds a NaN, and transpose turns
// rows of `lanes` vectors into columns.

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quorvix/kernels/epilogue.hpp"

#include "simd_avx2.inl"
#include "simd_begin.inl"

namespace qx::kernels {

namespace {

using V = __m256;
constexpr size_t lanes = 8;
// The vector registers: a kernel's sums, inputs and broadcast weight must fit in them.
constexpr size_t registers = 16;

// All bits set in the first n of eight 32-bit lanes.
inline __m256i first(size_t n) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(std::min(n, lanes))), index);
}
inline V vzero() { return _mm256_setzero_ps(); }
inline V vset1(float x) { return _mm256_set1_ps(x); }
inline V vbroadcast(const float* p) { return _mm256_broadcast_ss(p); }
inline V vload(const float* p) { return _mm256_loadu_ps(p); }
inline V vload_n(const float* p, size_t n) { return n >= lanes ? vload(p) : _mm256_maskload_ps(p, first(n)); }
inline void vstore(float* p, V v) { _mm256_storeu_ps(p, v); }
inline void vstore_n(float* p, V v, size_t n) {
    if (n >= lanes)
        vstore(p, v);
    else
        _mm256_maskstore_ps(p, first(n), v);
}
// The first n lanes in the form the loads and stores take, made once where they repeat: here the
// count, the mask being needed only where the lanes are not all.
struct Part {
    size_t n;
};
inline Part part(size_t n) { return {n}; }
inline V vload_n(const float* p, Part part) { return vload_n(p, part.n); }
inline void vstore_n(float* p, V v, Part part) { vstore_n(p, v, part.n); }
inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
inline V vadd(V a, V b) { return _mm256_add_ps(a, b); }
inline V vmul(V a, V b) { return _mm256_mul_ps(a, b); }
inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
inline V vmin(V a, V b) { return _mm256_min_ps(a, b); }

// A later value replaces the best so far when greater or NaN: a NaN stays until a later NaN, and
// of equal values the first is kept.
inline V later_max(V best, V v) {
    const V take = _mm256_or_ps(_mm256_cmp_ps(v, best, _CMP_GT_OQ), _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    return _mm256_blendv_ps(best, v, take);
}
// The upper half of v's lanes in its lower half.
inline V upper_half(V v) {
    return _mm256_permute2f128_ps(v, v, 0x11);
}
inline bool any_nan(V a, V b) {
    return _mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q)) != 0;
}
// The sum of the eight lanes of h: halves, then pairs, then the last two.
inline float sum_of_lanes(__m256 h) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}
inline float vsum(V v) { return sum_of_lanes(v); }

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

#include "simd_vector_epilogue.inl"

}  // namespace

}  // namespace qx::kernels
