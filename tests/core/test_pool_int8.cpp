// The int8 max pooling (channels last) against a plain loop over the window of each value: the
// largest byte of each window (padding takes no part) mapped through the requantization table,
// on a table of windows, strides, paddings and channel counts off the vector widths; and the
// table itself against the f32 arithmetic of DequantizeLinear then QuantizeLinear.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "quorvix/kernels/pool_int8.hpp"

using namespace qx;

TEST(PoolInt8, MaxPoolEqualsPlainLoop) {
    const struct {
        size_t batch, channels, height, width, kh, kw, stride;
        int64_t pad_h, pad_w;
    } cases[] = {
        {1, 64, 12, 12, 3, 3, 2, 1, 1}, {2, 5, 9, 7, 2, 2, 2, 0, 0}, {1, 33, 5, 11, 3, 2, 1, 2, 1},
        {1, 1, 4, 4, 4, 4, 1, 3, 3},
    };
    // Any map (the kernel applies it to the maximum), and the identity, which the kernel skips.
    kernels::int8::ByteTable reversed, identity;
    for (size_t v = 0; v < 256; ++v) {
        reversed[v] = static_cast<uint8_t>(255 - v);
        identity[v] = static_cast<uint8_t>(v);
    }
    std::mt19937 rng(3);
    for (const auto& table : {reversed, identity}) {
        for (const auto& c : cases) {
            reference::ConvGeometry g;
            g.batch = c.batch;
            g.in_channels = g.out_channels = c.channels;
            g.in = {1, c.height, c.width};
            g.out = {1, (c.height + 2 * size_t(c.pad_h) - c.kh) / c.stride + 1,
                     (c.width + 2 * size_t(c.pad_w) - c.kw) / c.stride + 1};
            g.kernel = {1, c.kh, c.kw};
            g.stride = {1, c.stride, c.stride};
            g.pad_begin = {0, c.pad_h, c.pad_w};
            std::vector<uint8_t> x(c.batch * c.channels * g.in_size());
            for (auto& v : x)
                v = static_cast<uint8_t>(rng() % 256);
            x[0] = 255;
            std::vector<uint8_t> y(c.batch * c.channels * g.out_size());
            kernels::int8::max_pool(x.data(), g, table, y.data());
            for (size_t n = 0; n < c.batch; ++n)
                for (size_t ch = 0; ch < c.channels; ++ch)
                    for (size_t oh = 0; oh < g.out[1]; ++oh)
                        for (size_t ow = 0; ow < g.out[2]; ++ow) {
                            int largest = -1;
                            int64_t h, w;
                            for (size_t kh = 0; kh < c.kh; ++kh)
                                for (size_t kw = 0; kw < c.kw; ++kw)
                                    if (g.source(1, oh, kh, h) && g.source(2, ow, kw, w)) {
                                        const size_t from = (n * c.height + size_t(h)) * c.width + size_t(w);
                                        largest = std::max<int>(largest, x[from * c.channels + ch]);
                                    }
                            ASSERT_GE(largest, 0);
                            const size_t at = ((n * g.out[1] + oh) * g.out[2] + ow) * c.channels + ch;
                            ASSERT_EQ(y[at], table[size_t(largest)]) << c.channels << " channels at " << at;
                        }
        }
    }
}

TEST(PoolInt8, TableEqualsDequantizeThenQuantize) {
    const struct {
        float x_scale, x_zero, y_scale;
        int32_t y_zero;
        bool y_signed;
    } cases[] = {{0.031f, 119, 0.031f, 119, false}, {0.02f, 0, 0.05f, 3, false}, {0.5f, 255, 0.001f, -7, true},
                 {1e-3f, 128, 3.0f, 127, true}};
    for (const auto& c : cases) {
        const auto table = kernels::int8::requantize_table({c.x_scale, c.x_zero}, c.y_scale, c.y_zero, c.y_signed);
        const int low = c.y_signed ? -128 : 0, high = c.y_signed ? 127 : 255;
        for (int v = 0; v < 256; ++v) {
            const float value = (float(v) - c.x_zero) * c.x_scale;
            const int expected = std::clamp(int(std::nearbyint(value / c.y_scale)) + c.y_zero, low, high);
            const int got = c.y_signed ? int(int8_t(table[size_t(v)])) : int(table[size_t(v)]);
            ASSERT_EQ(got, expected) << "byte " << v;
        }
    }
}
