#pragma once
// The taps of a convolution's window that read data for at least one output position.
//
// Where the result is hardly larger than the padding around it (the deep layers of a small image,
// a video of few frames), most of the window reads zeros only: the outer 26 taps of a 3x3x3
// window over a 1x1x1 result read padding for every output. Such layers spend their time
// reading their filters; the same convolution over the taps that read data gives the same result
// from a fraction of them.
//
// Along each axis the taps kept run from the first that reads data to the last (taps between
// them that read none stay: they add zeros). The first is held back where cutting before it
// would leave a negative padding, so that a cut geometry has the pads of an ordinary one and cuts
// no further.

#include <vector>

#include "quorvix/reference/convolution.hpp"

namespace qx::kernels::live_taps {

using reference::ConvGeometry;

// The taps [first, first + count) kept on each axis.
struct Box {
    ConvGeometry::Axes first{0, 0, 0}, count{1, 1, 1};
    bool operator==(const Box&) const = default;
};

// The taps of g that read data; the whole window where every output reads padding only.
Box of(const ConvGeometry& g);

// Whether the box leaves out taps of g's window.
bool cuts(const Box& box, const ConvGeometry& g);

// g over the box's taps: its window, and the pads before the first tap kept.
ConvGeometry cut_geometry(const ConvGeometry& g, const Box& box);

// Filters [group][out][in][window] of g cut to the box's taps.
template <class T>
std::vector<T> cut_filters(const T* filters, const ConvGeometry& g, const Box& box);

}  // namespace qx::kernels::live_taps
