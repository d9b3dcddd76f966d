#pragma once
// Pooling kernels over one to three spatial axes (callers pad shorter shapes at the front to
// three axes of length 1). `planes` is batch times channels; each plane pools on its own.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace qx::reference {

struct PoolGeometry {
    using Axes = std::array<size_t, 3>;
    size_t planes = 1;
    Axes in{1, 1, 1};
    Axes out{1, 1, 1};
    Axes kernel{1, 1, 1};
    Axes stride{1, 1, 1};
    Axes dilation{1, 1, 1};
    std::array<int64_t, 3> pad_begin{0, 0, 0};
    std::array<int64_t, 3> pad_end{0, 0, 0};

    size_t in_size() const { return in[0] * in[1] * in[2]; }
    size_t out_size() const { return out[0] * out[1] * out[2]; }
    int64_t start(size_t axis, size_t o) const {
        return static_cast<int64_t>(o * stride[axis]) - pad_begin[axis];
    }
};

// The window's data elements along one axis: positions start + k * dilation inside [0, length).
struct AxisRange {
    size_t first = 0;  // first kernel offset inside the data
    size_t last = 0;   // one past the last
};

inline AxisRange axis_range(int64_t start, size_t kernel, size_t dilation, size_t length) {
    AxisRange r;
    const auto d = static_cast<int64_t>(dilation);
    int64_t first = start < 0 ? (-start + d - 1) / d : 0;
    int64_t last = static_cast<int64_t>(length) - start <= 0 ? 0 : (static_cast<int64_t>(length) - start + d - 1) / d;
    last = std::min<int64_t>(last, static_cast<int64_t>(kernel));
    r.first = static_cast<size_t>(std::min<int64_t>(first, last));
    r.last = static_cast<size_t>(last);
    return r;
}

// Maxima of each window; `indices` (may be null) receive the flat data index of each maximum
// (plane * in_size + position) modulo `index_modulus`, or -1 for a window without data.
template <class T>
void max_pool(const T* data, T* out, int64_t* indices, const PoolGeometry& g, size_t index_modulus) {
    const size_t in_size = g.in_size();
    for (size_t p = 0; p < g.planes; ++p) {
        const T* plane = data + p * in_size;
        for (size_t od = 0; od < g.out[0]; ++od) {
            const int64_t sd = g.start(0, od);
            const AxisRange rd = axis_range(sd, g.kernel[0], g.dilation[0], g.in[0]);
            for (size_t oh = 0; oh < g.out[1]; ++oh) {
                const int64_t sh = g.start(1, oh);
                const AxisRange rh = axis_range(sh, g.kernel[1], g.dilation[1], g.in[1]);
                for (size_t ow = 0; ow < g.out[2]; ++ow) {
                    const int64_t sw = g.start(2, ow);
                    const AxisRange rw = axis_range(sw, g.kernel[2], g.dilation[2], g.in[2]);
                    T best = std::numeric_limits<T>::lowest();
                    int64_t where = -1;
                    for (size_t kd = rd.first; kd < rd.last; ++kd) {
                        const size_t id = static_cast<size_t>(sd + static_cast<int64_t>(kd * g.dilation[0]));
                        for (size_t kh = rh.first; kh < rh.last; ++kh) {
                            const size_t ih = static_cast<size_t>(sh + static_cast<int64_t>(kh * g.dilation[1]));
                            const size_t row = (id * g.in[1] + ih) * g.in[2];
                            for (size_t kw = rw.first; kw < rw.last; ++kw) {
                                const size_t pos = row + static_cast<size_t>(sw + static_cast<int64_t>(kw * g.dilation[2]));
                                const T v = plane[pos];
                                // NaN wins, as in the frameworks.
                                if (v > best || v != v || where < 0) {
                                    best = v;
                                    where = static_cast<int64_t>(pos);
                                }
                            }
                        }
                    }
                    *out++ = best;
                    if (indices)
                        *indices++ = where < 0 ? -1 : static_cast<int64_t>((p * in_size + where) % index_modulus);
                }
            }
        }
    }
}

// Window positions along one axis inside [-pad_begin, length + pad_end): the divisor's share of
// that axis without exclude_pad.
inline int64_t padded_count(const PoolGeometry& g, size_t axis, int64_t start) {
    const int64_t lo = g.pad_begin[axis];
    const AxisRange r = axis_range(start + lo, g.kernel[axis], g.dilation[axis],
                                   static_cast<size_t>(std::max<int64_t>(static_cast<int64_t>(g.in[axis]) + lo + g.pad_end[axis], 0)));
    return static_cast<int64_t>(r.last - r.first);
}

// Means of each window. Without exclude_pad the divisor counts the window's positions inside
// [-pad_begin, length + pad_end) on every axis.
template <class T>
void avg_pool(const T* data, T* out, const PoolGeometry& g, bool exclude_pad) {
    const size_t in_size = g.in_size();
    const auto at = [&](int64_t start, size_t k, size_t axis) {
        return static_cast<size_t>(start + static_cast<int64_t>(k * g.dilation[axis]));
    };
    for (size_t p = 0; p < g.planes; ++p) {
        const T* plane = data + p * in_size;
        for (size_t od = 0; od < g.out[0]; ++od) {
            const int64_t sd = g.start(0, od);
            const AxisRange rd = axis_range(sd, g.kernel[0], g.dilation[0], g.in[0]);
            for (size_t oh = 0; oh < g.out[1]; ++oh) {
                const int64_t sh = g.start(1, oh);
                const AxisRange rh = axis_range(sh, g.kernel[1], g.dilation[1], g.in[1]);
                for (size_t ow = 0; ow < g.out[2]; ++ow) {
                    const int64_t sw = g.start(2, ow);
                    const AxisRange rw = axis_range(sw, g.kernel[2], g.dilation[2], g.in[2]);
                    T sum = T(0);
                    for (size_t kd = rd.first; kd < rd.last; ++kd)
                        for (size_t kh = rh.first; kh < rh.last; ++kh) {
                            const T* row = plane + (at(sd, kd, 0) * g.in[1] + at(sh, kh, 1)) * g.in[2];
                            for (size_t kw = rw.first; kw < rw.last; ++kw)
                                sum += row[at(sw, kw, 2)];
                        }
                    const int64_t count =
                        exclude_pad ? static_cast<int64_t>((rd.last - rd.first) * (rh.last - rh.first) * (rw.last - rw.first))
                                    : padded_count(g, 0, sd) * padded_count(g, 1, sh) * padded_count(g, 2, sw);
                    *out++ = count > 0 ? sum / static_cast<T>(count) : T(0);
                }
            }
        }
    }
}

}  // namespace qx::reference
