#pragma once
// Separable resampling of a tensor viewed as [outer, height, width, inner] (NHWC with inner = C,
// NCHW with inner = 1), parallel over output rows: each output row is one pass down the input
// rows its taps name, into a float row, then one pass across it. Taps, weights and their order
// are reference::filter_axis's (height first, then width), so the results are the reference's
// exactly, channel-last data included.
//
// Instruction sets: any x86-64; the compiler vectorises the pass down the rows.

#include <cstddef>
#include <cstdint>

#include "quorvix/reference/interpolate.hpp"

namespace qx::kernels {

struct ResizeGeometry {
    size_t outer = 1;
    size_t height = 1;
    size_t width = 1;
    size_t inner = 1;
};

// `height` and `width` are the plans of those axes (their `in` the geometry's lengths), null
// where the axis keeps its length. u8 results round to nearest even and saturate, like the
// reference's.
void resize(const float* src, float* dst, const ResizeGeometry& g, const reference::AxisPlan* height,
            const reference::AxisPlan* width);
void resize(const uint8_t* src, uint8_t* dst, const ResizeGeometry& g, const reference::AxisPlan* height,
            const reference::AxisPlan* width);

}  // namespace qx::kernels
