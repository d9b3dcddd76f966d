// The array forms of math.hpp's float functions for one wider instruction set, in the unit that
// defines QX_MATH_ISA (the namespace: avx2, avx512), QX_MATH_TARGET (the compiler's target
// string) and QX_MATH_LANE_BYTES (the vector width). Everything after the target pragma is
// compiled for it, in a namespace of its own; math.cpp calls in here only where the processor
// has the instructions.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "math_simd.hpp"

// A #pragma line does not expand macros; _Pragma over a string made after expansion does.
#define QX_MATH_PRAGMA(text) _Pragma(#text)
#define QX_MATH_EXPANDED_PRAGMA(text) QX_MATH_PRAGMA(text)

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
QX_MATH_EXPANDED_PRAGMA(GCC target(QX_MATH_TARGET))
#endif

namespace qx::kernels::QX_MATH_ISA {

namespace {
using vf = float __attribute__((vector_size(QX_MATH_LANE_BYTES)));
using vi = int32_t __attribute__((vector_size(QX_MATH_LANE_BYTES)));
using vu = uint32_t __attribute__((vector_size(QX_MATH_LANE_BYTES)));
#include "quorvix/kernels/simd_lanes.inl"
#include "quorvix/kernels/simd_formulas.inl"
#include "simd_map.inl"
}  // namespace

void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta) {
    map_function(function, x, y, n, beta);
}

}  // namespace qx::kernels::QX_MATH_ISA

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC pop_options
#endif
