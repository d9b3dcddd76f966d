// The array forms of math.hpp's float functions for one wider instruction set, in the unit that
// names the set first (isa/simd_avx2.inl, isa/simd_avx512.inl: QX_ISA the namespace, QX_ISA_TARGET
// the compiler's target string, QX_LANE_BYTES the vector width). Everything between
// isa/simd_vector.inl, the set's vector vocabulary, and isa/simd_end.inl is compiled for it, in a
// namespace of its own; math.cpp calls in here only where the processor has the instructions. Every <family>_<set>.cpp unit is
// these two includes: the set, then the family's lanes file.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "math_simd.hpp"

#include "isa/simd_vector.inl"

namespace qx::kernels::QX_ISA {

namespace {
#include "math_loops.inl"
}  // namespace

void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta) {
    map_function(function, x, y, n, beta);
}

}  // namespace qx::kernels::QX_ISA

#include "isa/simd_end.inl"
