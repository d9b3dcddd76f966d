// The vector primitives for AVX2 with FMA (eight floats per vf), part of simd_vector.inl, which
// includes this inside its namespace; simd_vector_avx512.inl defines the same names for AVX-512.
//
// vload_n and vstore_n touch only the first n lanes (n of `lanes` or more: all of them), given as
// a count or as a Part made once; the lanes they leave read as zero. later_max is the pooling
// rule, any_nan whether either vector holds a NaN, and transpose turns rows of `lanes` vectors
// into columns.

// The vector registers: a kernel's sums, inputs and broadcast weight must fit in them.
constexpr size_t registers = 16;

// All bits set in the first n of eight 32-bit lanes.
inline __m256i first(size_t n) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(std::min(n, lanes))), index);
}
inline vf vzero() { return _mm256_setzero_ps(); }
inline vf vset1(float x) { return _mm256_set1_ps(x); }
inline vf vbroadcast(const float* p) { return _mm256_broadcast_ss(p); }
inline vf vload(const float* p) { return _mm256_loadu_ps(p); }
inline vf vload_n(const float* p, size_t n) { return n >= lanes ? vload(p) : _mm256_maskload_ps(p, first(n)); }
inline void vstore(float* p, vf v) { _mm256_storeu_ps(p, v); }
inline void vstore_n(float* p, vf v, size_t n) {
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
inline vf vload_n(const float* p, Part part) { return vload_n(p, part.n); }
inline void vstore_n(float* p, vf v, Part part) { vstore_n(p, v, part.n); }
inline vf vfma(vf a, vf b, vf c) { return _mm256_fmadd_ps(a, b, c); }
inline vf vadd(vf a, vf b) { return _mm256_add_ps(a, b); }
inline vf vmul(vf a, vf b) { return _mm256_mul_ps(a, b); }
inline vf vmax(vf a, vf b) { return _mm256_max_ps(a, b); }
inline vf vmin(vf a, vf b) { return _mm256_min_ps(a, b); }

// A later value replaces the best so far when greater or NaN: a NaN stays until a later NaN, and
// of equal values the first is kept.
inline vf later_max(vf best, vf v) {
    const vf take = _mm256_or_ps(_mm256_cmp_ps(v, best, _CMP_GT_OQ), _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    return _mm256_blendv_ps(best, v, take);
}
// The upper half of v's lanes in its lower half.
inline vf upper_half(vf v) {
    return _mm256_permute2f128_ps(v, v, 0x11);
}
inline bool any_nan(vf a, vf b) {
    return _mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q)) != 0;
}
// The sum of the eight lanes: halves, then pairs, then the last two.
inline float vsum(vf v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}

// r[i][k] becomes r[k][i]: pairs, then quads within 128-bit halves, then the halves.
inline void transpose(vf* r) {
    vf t[8];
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
