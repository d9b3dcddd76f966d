// normalization.cpp's float rows (math_simd.hpp) for one wider instruction set, in the unit that
// defines QX_MATH_ISA, QX_MATH_TARGET and QX_MATH_LANE_BYTES as math_lanes.inl reads them.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "math_simd.hpp"

#define QX_NORMALIZATION_PRAGMA(text) _Pragma(#text)
#define QX_NORMALIZATION_EXPANDED_PRAGMA(text) QX_NORMALIZATION_PRAGMA(text)

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
QX_NORMALIZATION_EXPANDED_PRAGMA(GCC target(QX_MATH_TARGET))
#endif

namespace qx::kernels::QX_MATH_ISA {

namespace {
using vf = float __attribute__((vector_size(QX_MATH_LANE_BYTES)));
#include "simd_normalization.inl"
}  // namespace

RowSums row_sums_f32(const float* x, size_t n, float shift) {
    return row_sums(x, n, shift);
}

void affine_row_f32(const float* in, float* out, size_t n, float shift, float offset, float scale,
                    const float* gamma, const float* beta, size_t period) {
    affine_row(in, out, n, shift, offset, scale, gamma, beta, period);
}

}  // namespace qx::kernels::QX_MATH_ISA

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC pop_options
#endif
