#pragma once
// The geometry of sliding-window operations (convolutions and pooling), in one place for their
// shape inference (dynamic lengths), their evaluation and the CPU device's kernels (static
// shapes), so that all of them agree.
//
// A window of `extent` elements (the dilated kernel: (kernel - 1) * dilation + 1) slides with a
// stride over data padded with pad_begin / pad_end elements (negative pads crop). Lengths are
// dimension intervals: an output bound comes from the matching data bound and the opposite
// kernel bound, and an unbounded data length gives an unbounded output. Padding and rounding
// choices are described in pad_type.hpp.
//
// The kernels (quorvix/reference/convolution.hpp, pooling.hpp, inside libquorvix) take one to
// three spatial axes, shorter shapes padded at the front with axes of length 1;
// conv_geometry and pool_geometry lay static shapes and resolved attributes out that way.

#include <cstdint>
#include <utility>

#include "quorvix/op/util/pad_type.hpp"

namespace qx {
class CoordinateDiff;
class Dimension;
class Shape;
class Strides;
namespace reference {
struct ConvGeometry;
struct PoolGeometry;
}  // namespace reference
}  // namespace qx

namespace qx::op::window {

// (kernel - 1) * dilation + 1 over the kernel's interval.
Dimension dilated(const Dimension& kernel, size_t dilation);

// The output length of one axis. Automatic padding ignores the given pads and the rounding;
// "valid" is explicit padding with zero pads.
Dimension output_length(const Dimension& data,
                        const Dimension& extent,
                        size_t stride,
                        int64_t pad_begin,
                        int64_t pad_end,
                        PadType auto_pad,
                        RoundingType rounding = RoundingType::FLOOR);

// The pads of one axis of static length: automatic padding computes them, explicit padding
// keeps the given ones.
std::pair<int64_t, int64_t> resolve_pads(int64_t data,
                                         int64_t extent,
                                         size_t stride,
                                         int64_t pad_begin,
                                         int64_t pad_end,
                                         PadType auto_pad);

// `total` padding of one axis split as automatic padding does: an odd element goes to the end
// (SAME_UPPER) or to the beginning (SAME_LOWER).
std::pair<int64_t, int64_t> split_pads(int64_t total, PadType auto_pad);

// Whether a window can fit: false only when the data (padded, for explicit padding) is known to
// be shorter than the window.
bool window_fits(const Dimension& data, const Dimension& extent, int64_t pad_begin, int64_t pad_end, PadType auto_pad);

// The kernels' geometry of a convolution of static shapes: `data` and `result` are
// [N, C, spatial...], `kernel` the filters' spatial lengths, and strides, dilations and pads
// (resolved) one per spatial axis. Groups and channels are left to the caller.
reference::ConvGeometry conv_geometry(const Shape& data,
                                      const Shape& result,
                                      const Shape& kernel,
                                      const Strides& strides,
                                      const Strides& dilations,
                                      const CoordinateDiff& pads_begin);

// The kernels' geometry of a pooling of static shapes: `data` and `result` are
// [N, C, spatial...], the attributes one per spatial axis with pads resolved; no dilations
// read as ones.
reference::PoolGeometry pool_geometry(const Shape& data,
                                      const Shape& result,
                                      const Shape& kernel,
                                      const Strides& strides,
                                      const Strides& dilations,
                                      const Shape& pads_begin,
                                      const Shape& pads_end);

}  // namespace qx::op::window
