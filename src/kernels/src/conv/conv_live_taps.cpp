/*
 * Finds, per axis, the span of window taps that read data for some output, and cuts a geometry and
 * its filters to that span. of yields the Box and cuts tells whether it drops taps; cut_geometry
 * and cut_filters must get the same Box and the uncut g, so the cut filters match the cut window
 * and its shifted pads.
 */
#include "conv_live_taps.hpp"

#include <algorithm>
#include <cstdint>

namespace qx::kernels::live_taps {

namespace {

// Whether tap k of `axis` reads data for some output: the first output at or past the padding
// (o * stride + k * dilation >= pad) exists and reads before the data's end.
bool reads_data(const ConvGeometry& g, size_t axis, size_t k) {
    const auto stride = static_cast<int64_t>(g.stride[axis]);
    const int64_t before = g.pad_begin[axis] - static_cast<int64_t>(k * g.dilation[axis]);
    // Output o reads column o * stride - before, so o is the first output at a non-negative
    // column, by ceiling division. Example: pad 1, tap 0, stride 2 gives before 1 and o 1, which
    // reads column 1.
    const int64_t o = before <= 0 ? 0 : (before + stride - 1) / stride;
    return o < static_cast<int64_t>(g.out[axis]) && o * stride - before < static_cast<int64_t>(g.in[axis]);
}

}  // namespace

Box of(const ConvGeometry& g) {
    Box box;
    for (size_t a = 0; a < 3; ++a) {
        // first starts at the kernel size to mark that no tap has read data yet.
        size_t first = g.kernel[a], last = 0;
        for (size_t k = 0; k < g.kernel[a]; ++k)
            if (reads_data(g, a, k)) {
                first = std::min(first, k);
                last = k;
            }
        // One axis without a live tap means every output reads padding only.
        if (first == g.kernel[a])
            return {{0, 0, 0}, g.kernel};
        // The cut geometry's padding before its first tap stays zero or more.
        const int64_t pad = std::max<int64_t>(g.pad_begin[a], 0);
        // This keeps pad_begin - first * dilation at zero or more. Example: pad 1, dilation 1,
        // first live tap 2: first is held at 1.
        first = std::min(first, static_cast<size_t>(pad) / g.dilation[a]);
        box.first[a] = first;
        box.count[a] = last - first + 1;
    }
    return box;
}

bool cuts(const Box& box, const ConvGeometry& g) {
    // A count equal to the kernel forces first to zero, so comparing counts is enough.
    return box.count != g.kernel;
}

ConvGeometry cut_geometry(const ConvGeometry& g, const Box& box) {
    ConvGeometry cut = g;
    cut.kernel = box.count;
    for (size_t a = 0; a < 3; ++a)
        cut.pad_begin[a] -= static_cast<int64_t>(box.first[a] * g.dilation[a]);
    return cut;
}

template <class T>
std::vector<T> cut_filters(const T* filters, const ConvGeometry& g, const Box& box) {
    const size_t rows = g.groups * g.out_channels * g.in_channels;
    std::vector<T> cut(rows * box.count[0] * box.count[1] * box.count[2]);
    T* dst = cut.data();
    for (size_t r = 0; r < rows; ++r) {
        const T* window = filters + r * g.kernel_size();
        for (size_t kd = 0; kd < box.count[0]; ++kd)
            for (size_t kh = 0; kh < box.count[1]; ++kh) {
                // A kept (kd, kh) row's count[2] kw taps are contiguous, so one copy each keeps
                // the [kd][kh][kw] layout.
                const T* row = window + ((box.first[0] + kd) * g.kernel[1] + box.first[1] + kh) * g.kernel[2];
                dst = std::copy_n(row + box.first[2], box.count[2], dst);
            }
    }
    return cut;
}

template std::vector<float> cut_filters<float>(const float*, const ConvGeometry&, const Box&);
template std::vector<double> cut_filters<double>(const double*, const ConvGeometry&, const Box&);

}  // namespace qx::kernels::live_taps
