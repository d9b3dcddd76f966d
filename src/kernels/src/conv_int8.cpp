#include "quorvix/kernels/conv_int8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorvix/base/parallel.hpp"
#include "round_int8.hpp"

namespace qx::kernels::int8 {

namespace {

// Output positions a tile of the product takes: its window rows stay in the second-level cache.
constexpr size_t tile_positions = 192;

// The requantization of one channel's sums: scale, the integer terms to add, the result's zero
// point and range.
struct Channel {
    float scale;
    int32_t add;
    int32_t y_zero, low, high;
};

template <class T>
inline void requantize_row(const int32_t* sums, size_t count, const Channel& c, T* y) {
    // Beyond these bounds every result saturates; within them the rounding trick holds.
    const float lowest = float(c.low - c.y_zero) - 1.0f, highest = float(c.high - c.y_zero) + 1.0f;
    const float scale = c.scale, zero = float(c.y_zero), low = float(c.low), high = float(c.high);
    const int32_t add = c.add;
    for (size_t r = 0; r < count; ++r) {
        const float v = std::min(std::max(float(sums[r] + add) * scale, lowest), highest);
        y[r] = static_cast<T>(static_cast<int32_t>(std::min(std::max(round_half_even(v) + zero, low), high)));
    }
}

QX_INT8_LOOP void requantize_u8(const int32_t* sums, size_t count, const Channel& c, uint8_t* y) {
    requantize_row(sums, count, c, y);
}

QX_INT8_LOOP void requantize_s8(const int32_t* sums, size_t count, const Channel& c, int8_t* y) {
    requantize_row(sums, count, c, y);
}

// out[j * count + i] = in[i * n + j]: a tile's sums turned into rows of one channel, by blocks
// that stay in the first-level cache, so that the requantization reads them in order.
QX_INT8_LOOP void channels_first(const int32_t* in, size_t count, size_t n, int32_t* out) {
    constexpr size_t block = 16;
    for (size_t i0 = 0; i0 < count; i0 += block)
        for (size_t j0 = 0; j0 < n; j0 += block)
            for (size_t i = i0; i < std::min(count, i0 + block); ++i)
                for (size_t j = j0; j < std::min(n, j0 + block); ++j)
                    out[j * count + i] = in[i * n + j];
}

// sums[i] += source[i * step] * weight for i < count: a depthwise window tap over a row.
QX_INT8_LOOP void accumulate(const int32_t* source, size_t step, size_t count, int32_t weight, int32_t* sums) {
    for (size_t i = 0; i < count; ++i)
        sums[i] += source[i * step] * weight;
}

// The sums requantized per Requantize's rule.
struct Epilogue {
    const Requantize& q;
    int32_t low, high;

    explicit Epilogue(const Requantize& requantize) : q(requantize) {
        low = q.y_signed ? -128 : 0;
        high = q.y_signed ? 127 : 255;
        if (q.relu)
            low = std::max(low, q.y_zero);
    }

    // `count` consecutive sums of one channel, plus `offset`, into the results from y[index].
    void store(const int32_t* sums, size_t count, size_t channel, int32_t offset, void* y, size_t index) const {
        const Channel c{q.scale.size() == 1 ? q.scale[0] : q.scale[channel],
                        (q.bias.empty() ? 0 : q.bias[channel]) + offset, q.y_zero, low, high};
        if (q.y_signed)
            requantize_s8(sums, count, c, static_cast<int8_t*>(y) + index);
        else
            requantize_u8(sums, count, c, static_cast<uint8_t*>(y) + index);
    }
};

// xt[p * channels + c] = x[c * positions + p] for positions [first, last), by blocks of 16
// channels so that each block's rows stay in the first-level cache.
QX_INT8_LOOP void transpose_positions(const uint8_t* x, size_t channels, size_t positions, size_t first, size_t last,
                                      uint8_t* xt) {
    constexpr size_t block = 16;
    for (size_t c0 = 0; c0 < channels; c0 += block) {
        const size_t c1 = std::min(channels, c0 + block);
        for (size_t p = first; p < last; ++p) {
            uint8_t* out = xt + p * channels;
            for (size_t c = c0; c < c1; ++c)
                out[c] = x[c * positions + p];
        }
    }
}

// Channels last: xt[position][channel] = x[channel][position], per batch item.
void to_channels_last(const uint8_t* x, size_t channels, size_t positions, uint8_t* xt) {
    constexpr size_t block = 256;
    parallel_for((positions + block - 1) / block, [&](size_t b) {
        transpose_positions(x, channels, positions, b * block, std::min(positions, (b + 1) * block), xt);
    });
}

// Rows [first, first + count) of the group's windows from channels-last data of `stride`
// channels a position, the group's first at `x`: row o holds, for each kernel offset (rows, then
// columns) the group's channels at the position it reads, x_zero in the padding.
void gather_windows(const uint8_t* x, size_t stride, const reference::ConvGeometry& g, size_t first, size_t count,
                    uint8_t pad, uint8_t* rows) {
    const size_t C = g.in_channels, span = g.kernel[2] * C;
    for (size_t r = 0; r < count; ++r) {
        const size_t oh = (first + r) / g.out[2], ow = (first + r) % g.out[2];
        uint8_t* row = rows + r * g.kernel[1] * span;
        for (size_t kh = 0; kh < g.kernel[1]; ++kh, row += span) {
            int64_t h, w;
            if (!g.source(1, oh, kh, h)) {
                std::memset(row, pad, span);
                continue;
            }
            for (size_t kw = 0; kw < g.kernel[2]; ++kw) {
                if (g.source(2, ow, kw, w))
                    std::memcpy(row + kw * C, x + (size_t(h) * g.in[2] + size_t(w)) * stride, C);
                else
                    std::memset(row + kw * C, pad, C);
            }
        }
    }
}

bool reads_in_place(const reference::ConvGeometry& g) {
    return g.kernel_size() == 1 && g.stride[1] == 1 && g.stride[2] == 1 && g.pad_begin[1] == 0 &&
           g.pad_begin[2] == 0 && g.in == g.out;
}

}  // namespace

PreparedConv::PreparedConv(const int8_t* filters, const reference::ConvGeometry& geometry) : m_geometry(geometry) {
    const auto& g = m_geometry;
    const size_t C = g.in_channels, window = g.kernel_size(), K = C * window;
    if (depthwise()) {
        m_filters.assign(filters, filters + g.groups * K);
        return;
    }
    // The windows are gathered channels last: each filter reordered to (kernel offset, channel).
    std::vector<int8_t> reordered(K * g.out_channels);
    for (size_t group = 0; group < g.groups; ++group) {
        const int8_t* own = filters + group * g.out_channels * K;
        for (size_t j = 0; j < g.out_channels; ++j)
            for (size_t c = 0; c < C; ++c)
                for (size_t k = 0; k < window; ++k)
                    reordered[j * K + k * C + c] = own[j * K + c * window + k];
        m_groups.push_back(prepare_b(reordered.data(), K, g.out_channels, 1, K));
    }
}

bool PreparedConv::depthwise() const {
    return m_geometry.groups > 1 && m_geometry.in_channels == 1 && m_geometry.out_channels == 1 &&
           m_geometry.kernel[0] == 1;
}

void PreparedConv::run(const uint8_t* x, void* y, const Requantize& q) const {
    if (depthwise())
        return run_depthwise(x, y, q);
    const auto& g = m_geometry;
    const size_t K = g.in_channels * g.kernel_size(), N = g.out_channels, positions = g.out_size();
    const size_t channels = g.groups * g.in_channels, tiles = (positions + tile_positions - 1) / tile_positions;
    const Epilogue epilogue(q);
    const bool in_place = reads_in_place(g);
    std::vector<uint8_t> channels_last(g.batch * g.in_size() * channels);
    for (size_t n = 0; n < g.batch; ++n)
        to_channels_last(x + n * channels * g.in_size(), channels, g.in_size(),
                         channels_last.data() + n * channels * g.in_size());
    parallel_for(g.batch * g.groups * tiles, [&](size_t item) {
        const size_t tile = item % tiles, group = item / tiles % g.groups, n = item / tiles / g.groups;
        const size_t first = tile * tile_positions, count = std::min(tile_positions, positions - first);
        thread_local std::vector<uint8_t> rows;
        thread_local std::vector<int32_t> sums, by_channel;
        sums.resize(count * N);
        by_channel.resize(count * N);
        const uint8_t* data = channels_last.data() + n * channels * g.in_size() + group * g.in_channels;
        const uint8_t* a = data + first * channels;
        size_t lda = channels;
        if (!in_place) {
            rows.resize(count * K);
            gather_windows(data, channels, g, first, count, static_cast<uint8_t>(q.x_zero), rows.data());
            a = rows.data();
            lda = K;
        }
        const PreparedB& b = m_groups[group];
        gemm(a, lda, count, b, 0, N, sums.data(), N);
        channels_first(sums.data(), count, N, by_channel.data());
        for (size_t co = 0; co < N; ++co) {
            const size_t channel = group * N + co;
            epilogue.store(by_channel.data() + co * count, count, channel, -q.x_zero * b.column_sums[co], y,
                           (n * g.groups * N + channel) * positions + first);
        }
    });
}

// Each channel's plane copied into a frame of its zero point as wide as the padding, so that
// every window reads inside; a row of results sums its window's rows of the frame in turn.
void PreparedConv::run_depthwise(const uint8_t* x, void* y, const Requantize& q) const {
    const auto& g = m_geometry;
    const size_t kh_n = g.kernel[1], kw_n = g.kernel[2], sh = g.stride[1], sw = g.stride[2];
    const size_t top = size_t(g.pad_begin[1]), left = size_t(g.pad_begin[2]);
    const size_t frame_h = std::max(g.in[1] + top, (g.out[1] - 1) * sh + (kh_n - 1) * g.dilation[1] + 1);
    const size_t frame_w = std::max(g.in[2] + left, (g.out[2] - 1) * sw + (kw_n - 1) * g.dilation[2] + 1);
    const Epilogue epilogue(q);
    parallel_for(g.batch * g.groups, [&](size_t item) {
        const size_t channel = item % g.groups;
        thread_local std::vector<int32_t> frame, sums;
        frame.assign(frame_h * frame_w, q.x_zero);
        sums.resize(g.out[2]);
        const uint8_t* plane = x + item * g.in_size();
        for (size_t h = 0; h < g.in[1]; ++h)
            for (size_t w = 0; w < g.in[2]; ++w)
                frame[(h + top) * frame_w + w + left] = plane[h * g.in[2] + w];
        const int8_t* filter = m_filters.data() + channel * kh_n * kw_n;
        int32_t filter_sum = 0;
        for (size_t k = 0; k < kh_n * kw_n; ++k)
            filter_sum += filter[k];
        for (size_t oh = 0; oh < g.out[1]; ++oh) {
            std::fill(sums.begin(), sums.end(), 0);
            for (size_t kh = 0; kh < kh_n; ++kh)
                for (size_t kw = 0; kw < kw_n; ++kw) {
                    const int32_t weight = filter[kh * kw_n + kw];
                    accumulate(frame.data() + (oh * sh + kh * g.dilation[1]) * frame_w + kw * g.dilation[2], sw,
                               g.out[2], weight, sums.data());
                }
            epilogue.store(sums.data(), g.out[2], channel, -q.x_zero * filter_sum, y,
                           (item * g.out[1] + oh) * g.out[2]);
        }
    });
}

}  // namespace qx::kernels::int8
