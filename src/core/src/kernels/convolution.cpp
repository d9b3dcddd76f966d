#include "convolution.hpp"

#include <algorithm>
#include <vector>

#include "gemm.hpp"
#include "quorvix/core/parallel.hpp"

namespace qx::kernels {

namespace {

using reference::ConvGeometry;

// Elements of one tile of im2col columns: it stays in the second-level cache while the filters
// pass over it.
constexpr size_t tile_elements = size_t{1} << 17;
// Output positions of a tile come in multiples of this.
constexpr size_t position_step = 16;

size_t ceil_div(size_t a, size_t b) {
    return (a + b - 1) / b;
}

// The output positions [lo, hi) of a row, within [first, last), whose input position
// o * stride + offset lies inside [0, length).
struct Span {
    size_t lo, hi;
};

Span inside(size_t first, size_t last, size_t stride, int64_t offset, size_t length) {
    const auto s = static_cast<int64_t>(stride);
    // Smallest o with o * s + offset >= 0, and one past the largest with o * s + offset < length.
    const int64_t lo = offset >= 0 ? 0 : (-offset + s - 1) / s;
    const int64_t top = static_cast<int64_t>(length) - 1 - offset;
    const int64_t hi = top < 0 ? 0 : top / s + 1;
    const auto clamp = [&](int64_t v) {
        return static_cast<size_t>(std::clamp<int64_t>(v, static_cast<int64_t>(first), static_cast<int64_t>(last)));
    };
    const size_t l = clamp(lo);
    return {l, std::max(l, clamp(hi))};
}

// Scratch memory of the calling thread. Tile bodies never wait on other tasks, so no other tile
// can start on this thread while one is using it.
template <class T>
T* scratch(size_t size) {
    thread_local std::vector<T> buffer;
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer.data();
}

// cols[row][j] for the output positions p0 .. p0 + count - 1, rows ordered (channel, kd, kh, kw)
// as reference::im2col has them.
template <class T>
void im2col_tile(const T* data, size_t channels, const ConvGeometry& g, size_t p0, size_t count, T* cols) {
    // Per kw, the outputs of a row that read inside the data row: the same for every row.
    std::vector<Span> spans(g.kernel[2]);
    for (size_t kw = 0; kw < g.kernel[2]; ++kw)
        spans[kw] = inside(0, g.out[2], g.stride[2], static_cast<int64_t>(kw * g.dilation[2]) - g.pad_begin[2], g.in[2]);
    T* dst = cols;
    for (size_t c = 0; c < channels; ++c) {
        const T* plane = data + c * g.in_size();
        for (size_t kd = 0; kd < g.kernel[0]; ++kd)
            for (size_t kh = 0; kh < g.kernel[1]; ++kh)
                for (size_t kw = 0; kw < g.kernel[2]; ++kw) {
                    const int64_t offset = static_cast<int64_t>(kw * g.dilation[2]) - g.pad_begin[2];
                    size_t ow = p0 % g.out[2], oh = p0 / g.out[2] % g.out[1], od = p0 / g.out[2] / g.out[1];
                    for (size_t left = count; left > 0;) {
                        const size_t run = std::min(g.out[2] - ow, left);
                        int64_t id = 0, ih = 0;
                        if (g.source(0, od, kd, id) && g.source(1, oh, kh, ih)) {
                            const T* row = plane + (static_cast<size_t>(id) * g.in[1] + static_cast<size_t>(ih)) * g.in[2];
                            // The row's inside span cut to this run.
                            const size_t lo = std::clamp(spans[kw].lo, ow, ow + run);
                            const size_t hi = std::clamp(spans[kw].hi, lo, ow + run);
                            std::fill(dst, dst + (lo - ow), T(0));
                            T* d = dst + (lo - ow);
                            if (g.stride[2] == 1 && lo < hi) {
                                // Inside the span every read lies within the row.
                                const T* src = row + (static_cast<int64_t>(lo) + offset);
                                std::copy(src, src + (hi - lo), d);
                            } else {
                                for (size_t o = lo; o < hi; ++o)
                                    *d++ = row[static_cast<int64_t>(o * g.stride[2]) + offset];
                            }
                            std::fill(dst + (hi - ow), dst + run, T(0));
                        } else {
                            std::fill(dst, dst + run, T(0));
                        }
                        dst += run;
                        left -= run;
                        ow = 0;
                        if (++oh == g.out[1]) {
                            oh = 0;
                            ++od;
                        }
                    }
                }
    }
}

// y[i] += weight * x[i]; the rows never overlap, which lets the loop vectorise.
template <class T>
void axpy(T* __restrict y, const T* __restrict x, T weight, size_t count) {
    for (size_t i = 0; i < count; ++i)
        y[i] += weight * x[i];
}

// One input channel per group: each output plane is a weighted sum of shifted rows of its input
// plane, accumulated row by row.
template <class T>
void depthwise(const T* data, const T* filters, T* out, const ConvGeometry& g) {
    const size_t multiplier = g.out_channels, planes = g.batch * g.groups * multiplier;
    const size_t ksize = g.kernel_size(), out_size = g.out_size();
    parallel_for(planes, grain_for(out_size * ksize), [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            const T* plane = data + p / multiplier * g.in_size();
            const T* w = filters + p % (g.groups * multiplier) * ksize;
            T* y = out + p * out_size;
            std::fill(y, y + out_size, T(0));
            for (size_t od = 0; od < g.out[0]; ++od)
                for (size_t oh = 0; oh < g.out[1]; ++oh) {
                    T* row_out = y + (od * g.out[1] + oh) * g.out[2];
                    for (size_t kd = 0; kd < g.kernel[0]; ++kd)
                        for (size_t kh = 0; kh < g.kernel[1]; ++kh) {
                            int64_t id = 0, ih = 0;
                            if (!g.source(0, od, kd, id) || !g.source(1, oh, kh, ih))
                                continue;
                            const T* row = plane + (static_cast<size_t>(id) * g.in[1] + static_cast<size_t>(ih)) * g.in[2];
                            for (size_t kw = 0; kw < g.kernel[2]; ++kw) {
                                const T weight = w[(kd * g.kernel[1] + kh) * g.kernel[2] + kw];
                                const int64_t offset = static_cast<int64_t>(kw * g.dilation[2]) - g.pad_begin[2];
                                const Span span = inside(0, g.out[2], g.stride[2], offset, g.in[2]);
                                if (g.stride[2] == 1 && span.lo < span.hi) {
                                    axpy(row_out + span.lo, row + (static_cast<int64_t>(span.lo) + offset), weight,
                                         span.hi - span.lo);
                                } else {
                                    for (size_t o = span.lo; o < span.hi; ++o)
                                        row_out[o] += weight * row[static_cast<int64_t>(o * g.stride[2]) + offset];
                                }
                            }
                        }
                }
        }
    });
}

// A 1x1 window read in place: per image and group, filters [out x in] times data [in x positions].
template <class T>
void pointwise(const T* data, const T* filters, T* out, const ConvGeometry& g) {
    const size_t count = g.batch * g.groups, size = g.out_size();
    std::vector<const T*> a(count), b(count);
    std::vector<T*> c(count);
    for (size_t i = 0; i < count; ++i) {
        a[i] = filters + i % g.groups * g.out_channels * g.in_channels;
        b[i] = data + i * g.in_channels * size;
        c[i] = out + i * g.out_channels * size;
    }
    const GemmShape shape{false, false, g.out_channels, size, g.in_channels, g.in_channels, size, size};
    gemm_batch(shape, count, a.data(), b.data(), c.data());
}

bool is_pointwise(const ConvGeometry& g) {
    bool direct = g.kernel_size() == 1;
    for (size_t a = 0; a < 3; ++a)
        direct = direct && g.stride[a] == 1 && g.pad_begin[a] == 0 && g.in[a] == g.out[a];
    return direct;
}

// im2col and a product per tile of (image, group, output positions, output channels).
template <class T>
void tiled(const T* data, const T* filters, T* out, const ConvGeometry& g) {
    const size_t patch = g.in_channels * g.kernel_size(), size = g.out_size();
    const size_t images = g.batch * g.groups;
    const size_t work = images * g.out_channels * size * std::max<size_t>(patch, 1);
    const size_t wanted = std::min(max_threads(), std::max<size_t>(1, work / parallel_min_work));
    // Positions per tile: as many as fit the cache, fewer when the images alone cannot keep the
    // threads busy.
    size_t step = std::max(position_step, tile_elements / std::max<size_t>(patch, 1) / position_step * position_step);
    if (images * ceil_div(size, step) < wanted)
        step = std::max(position_step, ceil_div(ceil_div(size, ceil_div(wanted, images)), position_step) * position_step);
    step = std::min(step, size);
    const size_t tiles = ceil_div(size, step);
    // Output channels split last: every piece repeats the tile's im2col.
    size_t pieces = 1;
    if (images * tiles < wanted)
        pieces = std::min(ceil_div(wanted, images * tiles), std::max<size_t>(1, g.out_channels / 16));
    const size_t channels_step = ceil_div(g.out_channels, pieces);
    pieces = ceil_div(g.out_channels, channels_step);

    const size_t item_work = channels_step * step * std::max<size_t>(patch, 1);
    parallel_for(images * tiles * pieces, grain_for(item_work), [&](size_t begin, size_t end) {
        T* cols = scratch<T>(patch * step);
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / (tiles * pieces), tile = item / pieces % tiles, piece = item % pieces;
            const size_t group = image % g.groups;
            const size_t p0 = tile * step, count = std::min(step, size - p0);
            const size_t c0 = piece * channels_step, channels = std::min(channels_step, g.out_channels - c0);
            im2col_tile(data + image * g.in_channels * g.in_size(), g.in_channels, g, p0, count, cols);
            const GemmShape shape{false, false, channels, count, patch, patch, count, size};
            gemm_serial(shape, filters + (group * g.out_channels + c0) * patch, cols,
                        out + (image * g.out_channels + c0) * size + p0);
        }
    });
}

}  // namespace

template <class T>
void convolution(const T* data, const T* filters, T* out, const ConvGeometry& g) {
    if (g.batch * g.groups * g.out_channels * g.out_size() == 0)
        return;
    if (g.in_channels == 1 && g.groups > 1)
        depthwise(data, filters, out, g);
    else if (is_pointwise(g))
        pointwise(data, filters, out, g);
    else
        tiled(data, filters, out, g);
}

template <class T>
void convolution_backprop_data(const T* data, const T* filters, T* out, const ConvGeometry& g) {
    // As reference::convolution_backprop_data: per image, the product of the transposed filters
    // with the data gives columns that col2im scatters into the result.
    ConvGeometry forward = g;
    forward.in = g.out;
    forward.out = g.in;
    const size_t rows = g.out_channels * g.kernel_size();
    const GemmShape shape{true, false, rows, g.in_size(), g.in_channels, rows, g.in_size(), g.in_size()};
    const auto image = [&](size_t n, T* cols, bool parallel_product) {
        const T* x = data + n * g.in_channels * g.in_size();
        if (parallel_product)
            gemm(shape, filters, x, cols);
        else
            gemm_serial(shape, filters, x, cols);
        T* result = out + n * g.out_channels * g.out_size();
        std::fill_n(result, g.out_channels * g.out_size(), T(0));
        reference::col2im(cols, g.out_channels, forward, result);
    };
    if (g.batch >= max_threads()) {
        parallel_for(g.batch, [&](size_t n) { image(n, scratch<T>(rows * g.in_size()), false); });
    } else {
        std::vector<T> cols(rows * g.in_size());
        for (size_t n = 0; n < g.batch; ++n)
            image(n, cols.data(), true);
    }
}

template void convolution<float>(const float*, const float*, float*, const ConvGeometry&);
template void convolution<double>(const double*, const double*, double*, const ConvGeometry&);
template void convolution_backprop_data<float>(const float*, const float*, float*, const ConvGeometry&);
template void convolution_backprop_data<double>(const double*, const double*, double*, const ConvGeometry&);

}  // namespace qx::kernels
