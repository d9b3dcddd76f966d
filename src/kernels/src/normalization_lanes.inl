// normalization.cpp's float rows (math_simd.hpp) for one wider instruction set, in the unit that
// defines QX_ISA, QX_ISA_TARGET and QX_LANE_BYTES as math_lanes.inl reads them.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "math_simd.hpp"

#include "isa/simd_vector.inl"

namespace qx::kernels::QX_ISA {

namespace {
#include "normalization_loops.inl"
}  // namespace

RowSums row_sums_f32(const float* x, size_t n, float shift) {
    return row_sums(x, n, shift);
}

void affine_row_f32(const float* in, float* out, size_t n, float shift, float offset, float scale,
                    const float* gamma, const float* beta, size_t period) {
    affine_row(in, out, n, shift, offset, scale, gamma, beta, period);
}

}  // namespace qx::kernels::QX_ISA

#include "isa/simd_end.inl"
