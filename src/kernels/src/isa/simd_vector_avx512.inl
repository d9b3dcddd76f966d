// The vector primitives of simd_vector_avx2.inl for AVX-512: sixteen floats per vf, the same names
// and contracts.

constexpr size_t registers = 32;

// The plain AVX-512 max, min, unpacks and shuffles pass an undefined vector as the merge operand
// of an all-lanes mask, which GCC 12 reports as read uninitialised once they are inlined. The
// merging forms below pass a zero instead; under the full mask they make the same instruction.
constexpr __mmask16 all_lanes = 0xffff;
inline vf merge_base() { return _mm512_setzero_ps(); }
inline vf unpack_low(vf a, vf b) { return _mm512_mask_unpacklo_ps(merge_base(), all_lanes, a, b); }
inline vf unpack_high(vf a, vf b) { return _mm512_mask_unpackhi_ps(merge_base(), all_lanes, a, b); }
template <int Pattern>
inline vf shuffle_pairs(vf a, vf b) { return _mm512_mask_shuffle_ps(merge_base(), all_lanes, a, b, Pattern); }
template <int Pattern>
inline vf shuffle_quarters(vf a, vf b) { return _mm512_mask_shuffle_f32x4(merge_base(), all_lanes, a, b, Pattern); }

inline __mmask16 first(size_t n) {
    return static_cast<__mmask16>(n >= lanes ? 0xffffu : (1u << n) - 1u);
}
inline vf vzero() { return _mm512_setzero_ps(); }
inline vf vset1(float x) { return _mm512_set1_ps(x); }
inline vf vbroadcast(const float* p) { return _mm512_set1_ps(*p); }
inline vf vload(const float* p) { return _mm512_loadu_ps(p); }
inline vf vload_n(const float* p, size_t n) { return _mm512_maskz_loadu_ps(first(n), p); }
inline void vstore(float* p, vf v) { _mm512_storeu_ps(p, v); }
inline void vstore_n(float* p, vf v, size_t n) { _mm512_mask_storeu_ps(p, first(n), v); }
// Here the mask.
struct Part {
    __mmask16 mask;
};
inline Part part(size_t n) { return {first(n)}; }
inline vf vload_n(const float* p, Part part) { return _mm512_maskz_loadu_ps(part.mask, p); }
inline void vstore_n(float* p, vf v, Part part) { _mm512_mask_storeu_ps(p, part.mask, v); }
inline vf vfma(vf a, vf b, vf c) { return _mm512_fmadd_ps(a, b, c); }
inline vf vadd(vf a, vf b) { return _mm512_add_ps(a, b); }
inline vf vmul(vf a, vf b) { return _mm512_mul_ps(a, b); }
inline vf vmax(vf a, vf b) { return _mm512_mask_max_ps(merge_base(), all_lanes, a, b); }
inline vf vmin(vf a, vf b) { return _mm512_mask_min_ps(merge_base(), all_lanes, a, b); }

inline vf later_max(vf best, vf v) {
    const __mmask16 take = _mm512_cmp_ps_mask(v, best, _CMP_GT_OQ) | _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    return _mm512_mask_blend_ps(take, best, v);
}
inline vf upper_half(vf v) {
    return shuffle_quarters<_MM_SHUFFLE(3, 2, 3, 2)>(v, v);
}
inline bool any_nan(vf a, vf b) {
    return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q) != 0;
}
// The sum of the lanes: halves, quarters, pairs, then the last two.
inline float vsum(vf v) {
    v = vadd(v, upper_half(v));
    v = vadd(v, shuffle_quarters<_MM_SHUFFLE(1, 1, 1, 1)>(v, v));
    v = vadd(v, shuffle_pairs<_MM_SHUFFLE(3, 2, 3, 2)>(v, v));
    v = vadd(v, shuffle_pairs<_MM_SHUFFLE(1, 1, 1, 1)>(v, v));
    return _mm512_cvtss_f32(v);
}

// r[i][k] becomes r[k][i]: pairs, then quads within 128-bit lanes, then the 128-bit lanes.
inline void transpose(vf* r) {
    vf t[16];
    #pragma GCC unroll 16
    for (size_t i = 0; i < 16; i += 2) {
        t[i] = unpack_low(r[i], r[i + 1]);
        t[i + 1] = unpack_high(r[i], r[i + 1]);
    }
    #pragma GCC unroll 16
    for (size_t i = 0; i < 16; i += 4) {
        r[i] = shuffle_pairs<0x44>(t[i], t[i + 2]);
        r[i + 1] = shuffle_pairs<0xee>(t[i], t[i + 2]);
        r[i + 2] = shuffle_pairs<0x44>(t[i + 1], t[i + 3]);
        r[i + 3] = shuffle_pairs<0xee>(t[i + 1], t[i + 3]);
    }
    #pragma GCC unroll 16
    for (size_t h = 0; h < 16; h += 8)
        #pragma GCC unroll 16
        for (size_t i = 0; i < 4; ++i) {
            t[h + i] = shuffle_quarters<0x88>(r[h + i], r[h + i + 4]);
            t[h + i + 4] = shuffle_quarters<0xdd>(r[h + i], r[h + i + 4]);
        }
    #pragma GCC unroll 16
    for (size_t i = 0; i < 8; ++i) {
        r[i] = shuffle_quarters<0x88>(t[i], t[i + 8]);
        r[i + 8] = shuffle_quarters<0xdd>(t[i], t[i + 8]);
    }
}

#include "simd_vector_epilogue.inl"
