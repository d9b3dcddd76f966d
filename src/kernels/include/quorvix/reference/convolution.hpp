#pragma once
// Convolution kernels: forward (im2col and the matrix-product kernel) and backward data
// (the product, then col2im), over one to three spatial axes. Callers pad shorter spatial
// shapes at the front to three axes of length 1.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvix/reference/gemm.hpp"

namespace qx::reference {

struct ConvGeometry {
    using Axes = std::array<size_t, 3>;
    size_t batch = 1;
    size_t groups = 1;
    size_t in_channels = 1;   // per group; for backward data the channels of the data input
    size_t out_channels = 1;  // per group; for backward data the channels of the result
    Axes in{1, 1, 1};         // spatial lengths of the data input
    Axes out{1, 1, 1};        // spatial lengths of the result
    Axes kernel{1, 1, 1};
    Axes stride{1, 1, 1};
    Axes dilation{1, 1, 1};
    std::array<int64_t, 3> pad_begin{0, 0, 0};

    size_t in_size() const { return in[0] * in[1] * in[2]; }
    size_t out_size() const { return out[0] * out[1] * out[2]; }
    size_t kernel_size() const { return kernel[0] * kernel[1] * kernel[2]; }
    // Whether the result position `o` with kernel offset `k` reads data position `i` on `axis`.
    bool source(size_t axis, size_t o, size_t k, int64_t& i) const {
        i = static_cast<int64_t>(o * stride[axis] + k * dilation[axis]) - pad_begin[axis];
        return i >= 0 && i < static_cast<int64_t>(in[axis]);
    }
};

// cols[c * kernel_size + k][o] = data[c][position of o, k], zero in the padding.
template <class T>
void im2col(const T* data, size_t channels, const ConvGeometry& g, T* cols) {
    const size_t out_size = g.out_size();
    T* col = cols;
    for (size_t c = 0; c < channels; ++c) {
        const T* plane = data + c * g.in_size();
        for (size_t kd = 0; kd < g.kernel[0]; ++kd)
            for (size_t kh = 0; kh < g.kernel[1]; ++kh)
                for (size_t kw = 0; kw < g.kernel[2]; ++kw, col += out_size) {
                    T* dst = col;
                    for (size_t od = 0; od < g.out[0]; ++od) {
                        int64_t id;
                        const bool d_in = g.source(0, od, kd, id);
                        for (size_t oh = 0; oh < g.out[1]; ++oh) {
                            int64_t ih;
                            const bool h_in = d_in && g.source(1, oh, kh, ih);
                            const T* row = h_in ? plane + (id * g.in[1] + ih) * g.in[2] : nullptr;
                            for (size_t ow = 0; ow < g.out[2]; ++ow) {
                                int64_t iw;
                                *dst++ = h_in && g.source(2, ow, kw, iw) ? row[iw] : T(0);
                            }
                        }
                    }
                }
    }
}

// data[c][position of o, k] += cols[c * kernel_size + k][o], for positions inside the data.
template <class T>
void col2im(const T* cols, size_t channels, const ConvGeometry& g, T* data) {
    const size_t out_size = g.out_size();
    const T* col = cols;
    for (size_t c = 0; c < channels; ++c) {
        T* plane = data + c * g.in_size();
        for (size_t kd = 0; kd < g.kernel[0]; ++kd)
            for (size_t kh = 0; kh < g.kernel[1]; ++kh)
                for (size_t kw = 0; kw < g.kernel[2]; ++kw, col += out_size) {
                    const T* src = col;
                    for (size_t od = 0; od < g.out[0]; ++od) {
                        int64_t id;
                        const bool d_in = g.source(0, od, kd, id);
                        for (size_t oh = 0; oh < g.out[1]; ++oh, src += g.out[2]) {
                            int64_t ih;
                            if (!d_in || !g.source(1, oh, kh, ih))
                                continue;
                            T* row = plane + (id * g.in[1] + ih) * g.in[2];
                            for (size_t ow = 0; ow < g.out[2]; ++ow) {
                                int64_t iw;
                                if (g.source(2, ow, kw, iw))
                                    row[iw] += src[ow];
                            }
                        }
                    }
                }
    }
}

// out[n][g * out_channels + o] = sum over c, k of filters[g][o][c][k] * data window; filters are
// [groups][out_channels][in_channels][kernel].
template <class T>
void convolution(const T* data, const T* filters, T* out, const ConvGeometry& g) {
    const size_t in_size = g.in_size(), out_size = g.out_size();
    const size_t patch = g.in_channels * g.kernel_size();
    // A 1x1 window with unit strides and no padding reads the data as it lies.
    bool direct = g.kernel_size() == 1;
    for (size_t a = 0; a < 3; ++a)
        direct = direct && g.stride[a] == 1 && g.pad_begin[a] == 0 && g.in[a] == g.out[a];
    std::vector<T> cols(direct ? 0 : patch * out_size);
    for (size_t n = 0; n < g.batch; ++n)
        for (size_t grp = 0; grp < g.groups; ++grp) {
            const T* group_data = data + (n * g.groups + grp) * g.in_channels * in_size;
            if (!direct)
                im2col(group_data, g.in_channels, g, cols.data());
            gemm<T>(false, false, g.out_channels, out_size, patch, filters + grp * g.out_channels * patch, patch,
                    direct ? group_data : cols.data(), out_size,
                    out + (n * g.groups + grp) * g.out_channels * out_size, out_size);
        }
}

// The backward data pass of a convolution: `data` [batch][in_channels][in] (the gradient of the
// forward result), filters [in_channels][out_channels][kernel], result [batch][out_channels][out]
// where `out` plays the forward data and `in` the forward result.
template <class T>
void convolution_backprop_data(const T* data, const T* filters, T* out, const ConvGeometry& g) {
    // The geometry of the forward convolution this pass reverses: its data is our result.
    ConvGeometry forward = g;
    forward.in = g.out;
    forward.out = g.in;
    const size_t rows = g.out_channels * g.kernel_size();
    std::vector<T> cols(rows * g.in_size());
    for (size_t n = 0; n < g.batch; ++n) {
        gemm<T>(true, false, rows, g.in_size(), g.in_channels, filters, rows, data + n * g.in_channels * g.in_size(),
                g.in_size(), cols.data(), g.in_size());
        T* result = out + n * g.out_channels * g.out_size();
        std::fill_n(result, g.out_channels * g.out_size(), T(0));
        col2im(cols.data(), g.out_channels, forward, result);
    }
}

}  // namespace qx::reference
