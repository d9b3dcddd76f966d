#pragma once
// Shape arithmetic of sliding-window operations (convolutions and pooling), shared by their
// shape inference and evaluation so that both agree.
//
// A window of `extent` elements (the dilated kernel: (kernel - 1) * dilation + 1) slides with a
// stride over data padded with pad_begin / pad_end elements (negative pads crop). Lengths are
// dimension intervals: an output bound comes from the matching data bound and the opposite
// kernel bound, and an unbounded data length gives an unbounded output.

#include <cstdint>
#include <utility>

#include "quorvix/base/dimension.hpp"
#include "quorvix/op/util/pad_type.hpp"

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

// Whether a window can fit: false only when the data (padded, for explicit padding) is known to
// be shorter than the window.
bool window_fits(const Dimension& data, const Dimension& extent, int64_t pad_begin, int64_t pad_end, PadType auto_pad);

}  // namespace qx::op::window
