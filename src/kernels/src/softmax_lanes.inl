// softmax_row_f32 (math_simd.hpp) for one wider instruction set, in the unit that defines
// QX_ISA, QX_ISA_TARGET and QX_LANE_BYTES as math_lanes.inl reads them. These units
// are compiled with multiply-adds fused: a row's sum is in its own order anyway, so the
// exponentials need not give the bits of map_f32's, and fused they run faster.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "math_simd.hpp"

#include "isa/simd_vector.inl"

namespace qx::kernels::QX_ISA {

namespace {
#include "softmax_loops.inl"
}  // namespace

void softmax_row_f32(const float* x, float* y, size_t n, bool log) {
    softmax_row(x, y, n, log);
}

void scaled_softmax_row_f32(float* x, size_t n, float scale, const float* bias, const uint8_t* allowed) {
    scaled_softmax_row(x, n, scale, bias, allowed);
}

}  // namespace qx::kernels::QX_ISA

#include "isa/simd_end.inl"
