#pragma once
// Pooling over the geometry of reference::max_pool / avg_pool (which stay the oracle): planes in
// parallel, each output row built by contiguous passes over the data rows its windows cover.
// Every output still sees its window in the reference's order, so the results are the
// reference's exactly.
//
// Instruction sets: any x86-64; f32 max pooling in math.hpp's four lanes, and 2-D f32 max pooling
// without indices in the widest vectors the processor has (max_pool_rows.cpp).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/math.hpp"
#include "quorvix/reference/pooling.hpp"

namespace qx::kernels {

namespace pooling_detail {

// For each output position along one axis: where its window starts and which of its kernel
// offsets fall inside the data.
struct AxisWindows {
    std::vector<int64_t> start;
    std::vector<reference::AxisRange> range;
    // Without exclude_pad, the window's length inside [-pad_begin, length + pad_end).
    std::vector<int64_t> padded;

    AxisWindows(const reference::PoolGeometry& g, size_t axis, size_t dilation) {
        for (size_t o = 0; o < g.out[axis]; ++o) {
            const int64_t s = g.start(axis, o);
            start.push_back(s);
            range.push_back(reference::axis_range(s, g.kernel[axis], dilation, g.in[axis]));
            padded.push_back(reference::padded_count(g, axis, s));
        }
    }
};

// Along the row axis, per kernel offset kw: the outputs [lo, hi) whose window reads data at
// ow * stride + offset, inside the row.
struct RowSpan {
    size_t lo = 0, hi = 0;
    int64_t offset = 0;
};

inline std::vector<RowSpan> row_spans(const reference::PoolGeometry& g, size_t dilation) {
    std::vector<RowSpan> spans(g.kernel[2]);
    const auto s = static_cast<int64_t>(g.stride[2]);
    const auto out = static_cast<int64_t>(g.out[2]);
    for (size_t kw = 0; kw < g.kernel[2]; ++kw) {
        const int64_t offset = static_cast<int64_t>(kw * dilation) - g.pad_begin[2];
        const int64_t lo = offset >= 0 ? 0 : (-offset + s - 1) / s;
        const int64_t top = static_cast<int64_t>(g.in[2]) - 1 - offset;
        const int64_t hi = top < 0 ? 0 : top / s + 1;
        const int64_t l = std::clamp<int64_t>(lo, 0, out);
        spans[kw] = {static_cast<size_t>(l), static_cast<size_t>(std::clamp<int64_t>(hi, l, out)), offset};
    }
    return spans;
}

// Output rows are built a kernel offset at a time: for each output the data is visited in the
// reference's window order (kd, kh, kw), only the loop nest differs.
template <class Row>
void for_each_row_tap(const reference::PoolGeometry& g, const AxisWindows& d, const AxisWindows& h, size_t od,
                      size_t oh, size_t dilation_d, size_t dilation_h, Row&& row) {
    const auto rd = d.range[od];
    const auto rh = h.range[oh];
    for (size_t kd = rd.first; kd < rd.last; ++kd) {
        const auto id = static_cast<size_t>(d.start[od] + static_cast<int64_t>(kd * dilation_d));
        for (size_t kh = rh.first; kh < rh.last; ++kh) {
            const auto ih = static_cast<size_t>(h.start[oh] + static_cast<int64_t>(kh * dilation_h));
            row((id * g.in[1] + ih) * g.in[2]);
        }
    }
}

// y[i] = op(y[i], x[i]) over rows that never overlap; f32 in four lanes (the compiler leaves loops
// of an unknown length unvectorised). `op` takes both four-lane vectors and single values.
template <class T, class Op>
void lanewise(T* __restrict y, const T* __restrict x, size_t count, Op op) {
    size_t i = 0;
    if constexpr (std::is_same_v<T, float>) {
        for (; i + simd::lanes <= count; i += simd::lanes) {
            simd::f4 a, b;
            std::memcpy(&a, y + i, sizeof a);
            std::memcpy(&b, x + i, sizeof b);
            a = op(a, b);
            std::memcpy(y + i, &a, sizeof a);
        }
    }
    for (; i < count; ++i)
        y[i] = op(y[i], x[i]);
}

// sum[i] += x[i].
template <class T>
void add_row(T* sum, const T* x, size_t count) {
    lanewise(sum, x, count, [](auto a, auto b) { return a + b; });
}

// sum[i] /= count[i] (0 where a window holds no data), as the reference divides.
template <class T>
void divide_row(T* sum, const T* count, size_t width) {
    lanewise(sum, count, width, [](auto a, auto c) { return c > 0 ? a / c : decltype(a){}; });
}

// Steps of the reference's max rule on `count` outputs of a row: output i reads the data at
// first + i * stride (a position in the plane). NaN wins; ties keep the earlier position.
template <class T>
void max_step(const T* plane, int64_t first, int64_t stride, size_t count, T* best, int32_t* where) {
    size_t i = 0;
    if constexpr (std::is_same_v<T, float>) {
        // Four outputs at a time: on real data the comparison is a coin toss for the branch
        // predictor, and selects have no branch.
        using simd::f4;
        using simd::i4;
        const auto s = static_cast<int32_t>(stride);
        for (; i + simd::lanes <= count; i += simd::lanes) {
            const int64_t at = first + static_cast<int64_t>(i) * stride;
            const f4 v = {plane[at], plane[at + stride], plane[at + 2 * stride], plane[at + 3 * stride]};
            const i4 position = i4{0, s, 2 * s, 3 * s} + static_cast<int32_t>(at);
            f4 b;
            i4 w;
            std::memcpy(&b, best + i, sizeof b);
            std::memcpy(&w, where + i, sizeof w);
            const i4 take = (v > b) | (v != v) | (w < 0);
            b = take ? v : b;
            w = take ? position : w;
            std::memcpy(best + i, &b, sizeof b);
            std::memcpy(where + i, &w, sizeof w);
        }
    }
    for (; i < count; ++i) {
        const int64_t at = first + static_cast<int64_t>(i) * stride;
        const T v = plane[at];
        if (v > best[i] || v != v || where[i] < 0) {
            best[i] = v;
            where[i] = static_cast<int32_t>(at);
        }
    }
}

// Max pooling of 2-D f32 planes without indices, any window at row stride 1 or 2 and without
// dilation, in vector lanes; false (nothing written) for other geometries.
bool max_pool_planes(const float* data, float* out, const reference::PoolGeometry& g);

// Maxima of 2x2 windows at stride 2 that lie inside the data: the common pooling of image
// networks, four outputs at a time from the even and odd columns of two rows. The reference's
// rule holds: the first element, then each later one in (kh, kw) order when it is greater or NaN.
// Indices, when asked for, come without a division per output: the modulus must be a whole
// number of planes (it is for every axis but a spatial one).
inline bool max_pool_2x2(const float* data, float* out, int64_t* indices, const reference::PoolGeometry& g,
                         size_t index_modulus) {
    const size_t in_size = g.in_size();
    const bool shape = g.kernel == reference::PoolGeometry::Axes{1, 2, 2} &&
                       g.stride == reference::PoolGeometry::Axes{1, 2, 2} &&
                       g.dilation == reference::PoolGeometry::Axes{1, 1, 1} && g.pad_begin == std::array<int64_t, 3>{} &&
                       g.out[0] == g.in[0] && g.out[1] * 2 <= g.in[1] && g.out[2] * 2 <= g.in[2];
    if (!shape || (indices && index_modulus % in_size != 0))
        return false;
    using simd::f4;
    using simd::i4;
    const size_t width = g.out[2], in_width = g.in[2], rows = g.planes * g.out[0] * g.out[1];
    const size_t planes_per_modulus = indices ? index_modulus / in_size : 1;
    parallel_for(rows, grain_for(width * (indices ? 16 : 8)), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            const size_t oh = r % g.out[1], depth_plane = r / g.out[1];
            const size_t first = (depth_plane * g.in[1] + 2 * oh) * in_width;  // of the window's rows
            const float* r0 = data + first;
            const float* r1 = r0 + in_width;
            float* y = out + r * width;
            // Index of the first row's element 0, and offsets of the window's four elements.
            const size_t plane = depth_plane / g.in[0];
            const auto base = static_cast<int64_t>(plane % planes_per_modulus * in_size + (first - plane * in_size));
            const int64_t offsets[4] = {0, 1, static_cast<int64_t>(in_width), static_cast<int64_t>(in_width) + 1};
            size_t ow = 0;
            for (; 2 * ow + 8 <= in_width && ow + 4 <= width; ow += 4) {
                f4 a0, b0, a1, b1;
                std::memcpy(&a0, r0 + 2 * ow, sizeof a0);
                std::memcpy(&b0, r0 + 2 * ow + 4, sizeof b0);
                std::memcpy(&a1, r1 + 2 * ow, sizeof a1);
                std::memcpy(&b1, r1 + 2 * ow + 4, sizeof b1);
                // The even and odd lanes of a pair of vectors (clang spells the shuffle its own way).
#if defined(__clang__)
                const auto even = [](f4 a, f4 b) -> f4 { return __builtin_shufflevector(a, b, 0, 2, 4, 6); };
                const auto odd = [](f4 a, f4 b) -> f4 { return __builtin_shufflevector(a, b, 1, 3, 5, 7); };
#else
                const auto even = [](f4 a, f4 b) { return __builtin_shuffle(a, b, i4{0, 2, 4, 6}); };
                const auto odd = [](f4 a, f4 b) { return __builtin_shuffle(a, b, i4{1, 3, 5, 7}); };
#endif
                const f4 candidates[3] = {odd(a0, b0), even(a1, b1), odd(a1, b1)};
                f4 best = even(a0, b0);
                i4 which{};
                for (int k = 0; k < 3; ++k) {
                    const i4 take = (candidates[k] > best) | (candidates[k] != candidates[k]);
                    best = take ? candidates[k] : best;
                    which = take ? i4{} + (k + 1) : which;
                }
                std::memcpy(y + ow, &best, sizeof best);
                if (indices)
                    for (size_t j = 0; j < simd::lanes; ++j)
                        indices[r * width + ow + j] = base + static_cast<int64_t>(2 * (ow + j)) + offsets[which[j]];
            }
            for (; ow < width; ++ow) {
                const float* window[4] = {r0 + 2 * ow, r0 + 2 * ow + 1, r1 + 2 * ow, r1 + 2 * ow + 1};
                size_t which = 0;
                for (size_t k = 1; k < 4; ++k)
                    if (*window[k] > *window[which] || *window[k] != *window[k])
                        which = k;
                y[ow] = *window[which];
                if (indices)
                    indices[r * width + ow] = base + static_cast<int64_t>(2 * ow) + offsets[which];
            }
        }
    });
    return true;
}

// Window sums of f32 planes of one spatial axis pair (g.in[0] == 1), four outputs at a time in
// registers. Each plane is first copied into a zeroed buffer large enough for every window, so
// that no window needs clipping: adding the zeros of the padding leaves every partial sum as it
// was, and the data is still added in the reference's (kh, kw) order. Divides by `divisor`
// (one count per output of a plane).
inline void avg_pool_2d(const float* data, float* out, const reference::PoolGeometry& g, const float* divisor) {
    using simd::f4;
    using simd::lanes;
    const size_t out_h = g.out[1], out_w = g.out[2], in_h = g.in[1], in_w = g.in[2];
    const size_t kh_n = g.kernel[1], kw_n = g.kernel[2], sh = g.stride[1], sw = g.stride[2];
    const size_t dh = g.dilation[1], dw = g.dilation[2];
    const auto top = static_cast<size_t>(g.pad_begin[1]), left = static_cast<size_t>(g.pad_begin[2]);
    // Blocks of four vectors: their sums are independent chains of additions, which keeps the
    // adder busy where one chain would wait on each addition's latency.
    constexpr size_t block = 4;
    const size_t blocks = (out_w + block * lanes - 1) / (block * lanes);
    const size_t rows = std::max(top + in_h, (out_h - 1) * sh + (kh_n - 1) * dh + 1);
    const size_t cols = std::max(left + in_w, (blocks * block * lanes - 1) * sw + (kw_n - 1) * dw + 1);
    // Means of `n` outputs from the window at `x` onwards (the buffer reaches past the last).
    const auto mean_block = [&]<bool unit_stride>(const float* x, const float* divisor_at, float* y, size_t n) {
        f4 sum[block] = {};
        for (size_t kh = 0; kh < kh_n; ++kh)
            for (size_t kw = 0; kw < kw_n; ++kw) {
                const float* at = x + kh * dh * cols + kw * dw;
                for (size_t j = 0; j < block; ++j, at += lanes * sw) {
                    f4 v;
                    if constexpr (unit_stride)
                        std::memcpy(&v, at, sizeof v);
                    else
                        v = f4{at[0], at[sw], at[2 * sw], at[3 * sw]};
                    sum[j] += v;
                }
            }
        for (size_t j = 0; j < block && j * lanes < n; ++j) {
            f4 c = f4{} + 1.0f;
            const size_t count = std::min(lanes, n - j * lanes);
            if (count == lanes)
                std::memcpy(&c, divisor_at + j * lanes, sizeof c);
            else
                for (size_t i = 0; i < count; ++i)
                    c[i] = divisor_at[j * lanes + i];
            const f4 mean = c > 0 ? sum[j] / c : f4{};
            if (count == lanes)
                std::memcpy(y + j * lanes, &mean, sizeof mean);
            else
                for (size_t i = 0; i < count; ++i)
                    y[j * lanes + i] = mean[i];
        }
    };
    const size_t in_size = in_h * in_w, out_size = out_h * out_w;
    parallel_for(g.planes, grain_for(out_size * kh_n * kw_n), [&](size_t begin, size_t end) {
        std::vector<float> padded(rows * cols, 0.0f);
        for (size_t p = begin; p < end; ++p) {
            for (size_t ih = 0; ih < in_h; ++ih)
                std::memcpy(padded.data() + (top + ih) * cols + left, data + p * in_size + ih * in_w, in_w * sizeof(float));
            float* y = out + p * out_size;
            for (size_t oh = 0; oh < out_h; ++oh)
                for (size_t ow = 0; ow < out_w; ow += block * lanes) {
                    const float* x = padded.data() + oh * sh * cols + ow * sw;
                    const size_t at = oh * out_w + ow, n = std::min(block * lanes, out_w - ow);
                    if (sw == 1)
                        mean_block.template operator()<true>(x, divisor + at, y + at, n);
                    else
                        mean_block.template operator()<false>(x, divisor + at, y + at, n);
                }
        }
    });
}

}  // namespace pooling_detail

// reference::max_pool.
template <class T>
void max_pool(const T* data, T* out, int64_t* indices, const reference::PoolGeometry& g, size_t index_modulus) {
    using namespace pooling_detail;
    if constexpr (std::is_same_v<T, float>) {
        // 2x2 windows at stride 2 inside the data: the pair-of-rows path is as fast.
        if (max_pool_2x2(data, out, indices, g, index_modulus))
            return;
        if (!indices && max_pool_planes(data, out, g))
            return;
    }
    const size_t in_size = g.in_size(), out_size = g.out_size(), width = g.out[2];
    // Positions within a plane are kept in 32 bits.
    if (in_size > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return reference::max_pool(data, out, indices, g, index_modulus);
    const AxisWindows d(g, 0, g.dilation[0]), h(g, 1, g.dilation[1]);
    const auto spans = row_spans(g, g.dilation[2]);
    const auto stride = static_cast<int64_t>(g.stride[2]);
    // A step of the window costs a compare and a select or branch: several elementary operations.
    const size_t window = g.kernel[0] * g.kernel[1] * g.kernel[2];
    parallel_for(g.planes, grain_for(out_size * window * 4), [&](size_t begin, size_t end) {
        std::vector<int32_t> where(width);
        for (size_t p = begin; p < end; ++p) {
            const T* plane = data + p * in_size;
            for (size_t od = 0; od < g.out[0]; ++od)
                for (size_t oh = 0; oh < g.out[1]; ++oh) {
                    const size_t first = p * out_size + (od * g.out[1] + oh) * width;
                    T* best = out + first;
                    std::fill(best, best + width, std::numeric_limits<T>::lowest());
                    std::fill(where.begin(), where.end(), -1);
                    for_each_row_tap(g, d, h, od, oh, g.dilation[0], g.dilation[1], [&](size_t row) {
                        for (const RowSpan& span : spans)
                            max_step(plane, static_cast<int64_t>(row + span.lo * g.stride[2]) + span.offset, stride,
                                     span.hi - span.lo, best + span.lo, where.data() + span.lo);
                    });
                    if (indices)
                        for (size_t ow = 0; ow < width; ++ow)
                            indices[first + ow] =
                                where[ow] < 0 ? -1
                                              : static_cast<int64_t>((p * in_size + static_cast<size_t>(where[ow])) % index_modulus);
                }
        }
    });
}

// reference::avg_pool.
template <class T>
void avg_pool(const T* data, T* out, const reference::PoolGeometry& g, bool exclude_pad) {
    using namespace pooling_detail;
    const AxisWindows d(g, 0, g.dilation[0]), h(g, 1, g.dilation[1]), w(g, 2, g.dilation[2]);
    const auto spans = row_spans(g, g.dilation[2]);
    const size_t in_size = g.in_size(), out_size = g.out_size(), width = g.out[2];
    const auto stride = static_cast<int64_t>(g.stride[2]);
    const size_t window = g.kernel[0] * g.kernel[1] * g.kernel[2];
    // Every plane divides by the same counts: worked out once.
    std::vector<T> divisor(out_size);
    for (size_t od = 0; od < g.out[0]; ++od)
        for (size_t oh = 0; oh < g.out[1]; ++oh) {
            const int64_t planes_inside = exclude_pad
                ? static_cast<int64_t>((d.range[od].last - d.range[od].first) * (h.range[oh].last - h.range[oh].first))
                : d.padded[od] * h.padded[oh];
            for (size_t ow = 0; ow < width; ++ow)
                divisor[(od * g.out[1] + oh) * width + ow] = static_cast<T>(
                    planes_inside * (exclude_pad ? static_cast<int64_t>(w.range[ow].last - w.range[ow].first) : w.padded[ow]));
        }
    if constexpr (std::is_same_v<T, float>) {
        const bool flat = g.in[0] == 1 && g.kernel[0] == 1 && g.out[0] == 1 && g.pad_begin[1] >= 0 && g.pad_begin[2] >= 0;
        if (flat && out_size > 0)
            return avg_pool_2d(data, out, g, divisor.data());
    }
    parallel_for(g.planes, grain_for(out_size * window), [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            const T* plane = data + p * in_size;
            for (size_t od = 0; od < g.out[0]; ++od)
                for (size_t oh = 0; oh < g.out[1]; ++oh) {
                    const size_t first = (od * g.out[1] + oh) * width;
                    T* sum = out + p * out_size + first;
                    std::fill(sum, sum + width, T(0));
                    for_each_row_tap(g, d, h, od, oh, g.dilation[0], g.dilation[1], [&](size_t row) {
                        const T* x = plane + row;
                        for (const RowSpan& span : spans) {
                            if (span.lo == span.hi) {
                                continue;
                            } else if (stride == 1) {
                                add_row(sum + span.lo, x + (static_cast<int64_t>(span.lo) + span.offset), span.hi - span.lo);
                            } else {
                                for (size_t ow = span.lo; ow < span.hi; ++ow)
                                    sum[ow] += x[static_cast<int64_t>(ow) * stride + span.offset];
                            }
                        }
                    });
                    divide_row(sum, divisor.data() + first, width);
                }
        }
    });
}

}  // namespace qx::kernels
