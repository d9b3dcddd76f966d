// softmax_row_f32 (math_simd.hpp) for one wider instruction set, in the unit that defines
// QX_MATH_ISA, QX_MATH_TARGET and QX_MATH_LANE_BYTES as math_lanes.inl reads them. These units
// are compiled with multiply-adds fused: a row's sum is in its own order anyway, so the
// exponentials need not give the bits of map_f32's, and fused they run faster.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "math_simd.hpp"

#define QX_SOFTMAX_PRAGMA(text) _Pragma(#text)
#define QX_SOFTMAX_EXPANDED_PRAGMA(text) QX_SOFTMAX_PRAGMA(text)

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
QX_SOFTMAX_EXPANDED_PRAGMA(GCC target(QX_MATH_TARGET))
#endif

namespace qx::kernels::QX_MATH_ISA {

namespace {
using vf = float __attribute__((vector_size(QX_MATH_LANE_BYTES)));
using vi = int32_t __attribute__((vector_size(QX_MATH_LANE_BYTES)));
using vu = uint32_t __attribute__((vector_size(QX_MATH_LANE_BYTES)));
#include "quorvix/kernels/simd_lanes.inl"
#include "quorvix/kernels/simd_formulas.inl"
#include "simd_softmax.inl"
}  // namespace

void softmax_row_f32(const float* x, float* y, size_t n, bool log) {
    softmax_row(x, y, n, log);
}

void scaled_softmax_row_f32(float* x, size_t n, float scale, const float* bias, const uint8_t* allowed) {
    scaled_softmax_row(x, n, scale, bias, allowed);
}

}  // namespace qx::kernels::QX_MATH_ISA

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC pop_options
#endif
