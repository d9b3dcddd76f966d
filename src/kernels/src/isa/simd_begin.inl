// Opens the region compiled for the unit's set (QX_ISA_TARGET of simd_avx2.inl or
// simd_avx512.inl): from here to simd_end.inl every function uses its instructions, while the
// rest of the library stays baseline x86-64. Without a target (the four-lane forms) there is no
// region. No include guard: a unit opens one region.
// The sets: simd_avx2.inl, simd_avx512.inl; int8: simd_avx_vnni.inl, simd_avx512_vnni.inl, simd_amx.inl.
//
// The float kernels inside such regions are written in one vocabulary, which simd_vector.inl
// declares for the set (it includes this file): the compiler's vector types vf, vi and vu of
// QX_LANE_BYTES, the formulas of quorvix/kernels/simd_formulas.inl over them, and the primitives
// of simd_vector_avx2.inl or simd_vector_avx512.inl.

// A #pragma line does not expand macros; _Pragma over a string made after expansion does.
#define QX_ISA_PRAGMA_TEXT(...) _Pragma(#__VA_ARGS__)
#define QX_ISA_PRAGMA(...) QX_ISA_PRAGMA_TEXT(__VA_ARGS__)

#if defined(QX_ISA_TARGET) && (defined(__x86_64__) || defined(__i386__))
// Clang spells the pragma otherwise.
#if defined(__clang__)
QX_ISA_PRAGMA(clang attribute push(__attribute__((target(QX_ISA_TARGET))), apply_to = function))
#else
#pragma GCC push_options
QX_ISA_PRAGMA(GCC target(QX_ISA_TARGET))
#endif
#endif
