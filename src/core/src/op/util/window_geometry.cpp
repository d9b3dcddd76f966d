/*
 * Implements the sliding-window shape arithmetic for convolutions and pooling, and builds the
 * fixed three-axis geometry records the reference kernels take. output_length works on dimension
 * intervals: its low bound pairs the shortest data with the longest window, and its high bound
 * pairs the longest data with the shortest window. resolve_pads turns SAME padding into concrete
 * pads through split_pads, and window_fits rejects only data known to be too short. conv_geometry
 * and pool_geometry drop the leading two axes of data and result, then left-pad each per-axis list
 * to three axes.
 */
#include "quorvix/op/util/window_geometry.hpp"

#include <algorithm>
#include <array>

#include "quorvix/base/coordinate_diff.hpp"
#include "quorvix/base/dimension.hpp"
#include "quorvix/base/shape.hpp"
#include "quorvix/base/strides.hpp"
#include "quorvix/reference/convolution.hpp"
#include "quorvix/reference/pooling.hpp"

namespace qx::op::window {

namespace {

// Written as the upper end of a result interval when that end is unbounded; the code treats any
// negative max length read from a Dimension the same way.
constexpr int64_t unbounded = -1;

bool is_same(PadType auto_pad) {
    return auto_pad == PadType::SAME_UPPER || auto_pad == PadType::SAME_LOWER;
}

// Rounds up for a >= 0 and b > 0; e.g. ceil_div(7, 3) = (7 + 2) / 3 = 3.
int64_t ceil_div(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// Output length for static lengths and explicit pads; 0 when the window does not fit.
int64_t explicit_length(int64_t data, int64_t extent, int64_t stride, int64_t pad_begin, int64_t pad_end,
                        RoundingType rounding) {
    // Span is how far the window can move past its first position; e.g. data 5, pads 1 and 1,
    // extent 3 give span 4. With stride 2, floor rounding gives 4 / 2 + 1 = 3 windows.
    const int64_t span = data + pad_begin + pad_end - extent;
    if (span < 0)
        return 0;
    if (rounding == RoundingType::FLOOR)
        return span / stride + 1;
    // Ceil rounding also counts a final partial step. Example: data 5, pad_begin 0, pad_end 2,
    // extent 3, stride 3. Span is 4 and steps is 2, but the last start, 6, is at or past 5, so
    // steps drops to 1 and the length is 2.
    int64_t steps = ceil_div(span, stride);
    // A window starting in the end padding would hold no data element.
    if (steps > 0 && steps * stride >= data + pad_begin)
        --steps;
    return steps + 1;
}

// values[from...] padded at the front with `fill` to three axes.
template <class Values, class T>
std::array<T, 3> axes3(const Values& values, size_t from, T fill) {
    std::array<T, 3> out{fill, fill, fill};
    // Needs from <= values.size() and at most three values after it, or offset wraps; e.g. {4, 5}
    // becomes {fill, 4, 5}.
    const size_t count = values.size() - from, offset = 3 - count;
    for (size_t i = 0; i < count; ++i)
        out[offset + i] = static_cast<T>(values[from + i]);
    return out;
}

// The spatial fields both kernels' geometries have.
template <class Geometry, class Pads>
void lay_out_axes(Geometry& g,
                  const Shape& data,
                  const Shape& result,
                  const Shape& kernel,
                  const Strides& strides,
                  const Strides& dilations,
                  const Pads& pads_begin) {
    // Data and result carry two leading non-spatial axes, so their spatial part starts at index 2.
    // The kernel, strides, dilations and pads lists are read from index 0.
    g.in = axes3(data, 2, size_t{1});
    g.out = axes3(result, 2, size_t{1});
    g.kernel = axes3(kernel, 0, size_t{1});
    g.stride = axes3(strides, 0, size_t{1});
    g.dilation = axes3(dilations, 0, size_t{1});
    g.pad_begin = axes3(pads_begin, 0, int64_t{0});
}

}  // namespace

Dimension dilated(const Dimension& kernel, size_t dilation) {
    // Kernel lengths below 1 count as 1, so the extent is at least 1; e.g. kernel 3 with dilation
    // 2 gives (3 - 1) * 2 + 1 = 5.
    const auto extent = [&](int64_t k) { return (std::max<int64_t>(k, 1) - 1) * static_cast<int64_t>(dilation) + 1; };
    const int64_t hi = kernel.get_max_length();
    // An unbounded kernel maximum stays unbounded in the extent.
    return Dimension(extent(kernel.get_min_length()), hi < 0 ? unbounded : extent(hi));
}

Dimension output_length(const Dimension& data,
                        const Dimension& extent,
                        size_t stride,
                        int64_t pad_begin,
                        int64_t pad_end,
                        PadType auto_pad,
                        RoundingType rounding) {
    const auto s = static_cast<int64_t>(stride);
    const int64_t data_hi = data.get_max_length();
    // SAME padding makes the length ceil(data / stride) whatever the window; e.g. data 7, stride 2
    // gives 4.
    if (is_same(auto_pad))
        return Dimension(ceil_div(data.get_min_length(), s), data_hi < 0 ? unbounded : ceil_div(data_hi, s));
    if (auto_pad == PadType::VALID)
        pad_begin = pad_end = 0, rounding = RoundingType::FLOOR;
    const int64_t extent_hi = extent.get_max_length();
    // An unbounded window maximum leaves a low bound of 0, since the window could exceed any data.
    const int64_t lo = extent_hi < 0 ? 0
                                     : explicit_length(data.get_min_length(), extent_hi, s, pad_begin, pad_end, rounding);
    const int64_t hi = data_hi < 0 ? unbounded
                                   : explicit_length(data_hi, extent.get_min_length(), s, pad_begin, pad_end, rounding);
    // The max keeps the low end from exceeding the high end of the returned interval.
    return Dimension(lo, hi == unbounded ? unbounded : std::max(lo, hi));
}

std::pair<int64_t, int64_t> resolve_pads(int64_t data,
                                         int64_t extent,
                                         size_t stride,
                                         int64_t pad_begin,
                                         int64_t pad_end,
                                         PadType auto_pad) {
    if (auto_pad == PadType::VALID)
        return {0, 0};
    if (!is_same(auto_pad))
        return {pad_begin, pad_end};
    const auto s = static_cast<int64_t>(stride);
    // The total pad makes the last of ceil(data / stride) windows end at the data's end. Example:
    // data 7, stride 2, extent 3 gives (4 - 1) * 2 + 3 - 7 = 2, split 1 and 1. It is clamped at 0.
    return split_pads(std::max<int64_t>(0, (ceil_div(data, s) - 1) * s + extent - data), auto_pad);
}

std::pair<int64_t, int64_t> split_pads(int64_t total, PadType auto_pad) {
    const int64_t half = total / 2;
    // An odd total puts the extra element at the end for SAME_UPPER and at the start otherwise;
    // e.g. total 3 gives {1, 2} or {2, 1}.
    return auto_pad == PadType::SAME_UPPER ? std::pair{half, total - half} : std::pair{total - half, half};
}

bool window_fits(const Dimension& data, const Dimension& extent, int64_t pad_begin, int64_t pad_end, PadType auto_pad) {
    if (is_same(auto_pad))
        return true;
    if (auto_pad == PadType::VALID)
        pad_begin = pad_end = 0;
    const int64_t data_hi = data.get_max_length();
    // Compares the longest data with the shortest window, so false means no pair in the intervals
    // fits; unbounded data always passes.
    return data_hi < 0 || data_hi + pad_begin + pad_end >= extent.get_min_length();
}

reference::ConvGeometry conv_geometry(const Shape& data,
                                      const Shape& result,
                                      const Shape& kernel,
                                      const Strides& strides,
                                      const Strides& dilations,
                                      const CoordinateDiff& pads_begin) {
    reference::ConvGeometry g;
    g.batch = data[0];
    lay_out_axes(g, data, result, kernel, strides, dilations, pads_begin);
    return g;
}

reference::PoolGeometry pool_geometry(const Shape& data,
                                      const Shape& result,
                                      const Shape& kernel,
                                      const Strides& strides,
                                      const Strides& dilations,
                                      const Shape& pads_begin,
                                      const Shape& pads_end) {
    reference::PoolGeometry g;
    // Pooling treats each pair of the first two axes as one plane, so their lengths are
    // multiplied.
    g.planes = data[0] * data[1];
    lay_out_axes(g, data, result, kernel, strides, dilations, pads_begin);
    // Only pooling records end pads; convolution geometry holds begin pads alone.
    g.pad_end = axes3(pads_end, 0, int64_t{0});
    return g;
}

}  // namespace qx::op::window
