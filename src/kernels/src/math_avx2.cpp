// The array forms of math.hpp's float functions in AVX2 (eight lanes). Everything after the target
// pragma is compiled for it, in a namespace of its own; math.cpp calls in here only where the
// processor has the instructions.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "math_simd.hpp"

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace qx::kernels::avx2 {

namespace {
using vf = float __attribute__((vector_size(32)));
using vi = int32_t __attribute__((vector_size(32)));
using vu = uint32_t __attribute__((vector_size(32)));
#include "quorvix/kernels/simd_lanes.inl"
#include "quorvix/kernels/simd_formulas.inl"
#include "simd_map.inl"
}  // namespace

void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta) {
    map_function(function, x, y, n, beta);
}

}  // namespace qx::kernels::avx2

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC pop_options
#endif
