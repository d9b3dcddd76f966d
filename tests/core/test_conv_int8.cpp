// The int8 convolution (channels last) against the integer reference convolution (channels
// first) of (x - x_zero) and the filters, requantized as QuantizeLinear rounds (half to even,
// then saturated): tables of geometries (paddings read as the zero point, strides, dilations,
// groups, depthwise, batches, channel and position counts off the kernel's blocks) on each path of the product, with per-channel
// scales, bias, relu and both result types.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "isa_cap.hpp"
#include "quorvix/kernels/conv_int8.hpp"

using namespace qx;
using qx::reference::ConvGeometry;

namespace {

struct Case {
    size_t batch, groups, in_channels, out_channels, size, kernel, stride, dilation;
    int64_t pad;
};

ConvGeometry geometry_of(const Case& c) {
    ConvGeometry g;
    g.batch = c.batch;
    g.groups = c.groups;
    g.in_channels = c.in_channels;
    g.out_channels = c.out_channels;
    const size_t span = c.dilation * (c.kernel - 1) + 1;
    const size_t out = (c.size + 2 * size_t(c.pad) - span) / c.stride + 1;
    g.in = {1, c.size, c.size};
    g.out = {1, out, out};
    g.kernel = {1, c.kernel, c.kernel};
    g.stride = {1, c.stride, c.stride};
    g.dilation = {1, c.dilation, c.dilation};
    g.pad_begin = {0, c.pad, c.pad};
    return g;
}

// a[n][c][p] -> b[n][p][c], or back when `back`.
std::vector<uint8_t> channels_last(const std::vector<uint8_t>& a, size_t batch, size_t channels, size_t positions,
                                   bool back = false) {
    std::vector<uint8_t> b(a.size());
    for (size_t n = 0; n < batch; ++n)
        for (size_t c = 0; c < channels; ++c)
            for (size_t p = 0; p < positions; ++p) {
                const size_t first = (n * channels + c) * positions + p, last = (n * positions + p) * channels + c;
                b[back ? first : last] = a[back ? last : first];
            }
    return b;
}

template <class T>
std::vector<T> random_bytes(size_t count, std::mt19937& rng) {
    std::uniform_int_distribution<int> dist(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    std::vector<T> values(count);
    for (auto& v : values)
        v = static_cast<T>(dist(rng));
    return values;
}

void expect_like_reference(const Case& c, const kernels::int8::Requantize& q) {
    const ConvGeometry g = geometry_of(c);
    std::mt19937 rng(7);
    const size_t channels = g.groups * g.out_channels;
    const auto x = random_bytes<uint8_t>(g.batch * g.groups * g.in_channels * g.in_size(), rng);
    const auto w = random_bytes<int8_t>(channels * g.in_channels * g.kernel_size(), rng);

    // The reference pads with zeros: the data shifted by its zero point reads so.
    std::vector<int32_t> shifted(x.size()), filters(w.begin(), w.end()), sums(g.batch * channels * g.out_size());
    std::transform(x.begin(), x.end(), shifted.begin(), [&](uint8_t v) { return int32_t(v) - q.x_zero; });
    reference::convolution(shifted.data(), filters.data(), sums.data(), g);

    const int32_t low = q.relu ? std::max(q.y_zero, q.y_signed ? -128 : 0) : (q.y_signed ? -128 : 0);
    const int32_t high = q.y_signed ? 127 : 255;
    std::vector<int32_t> expected(sums.size());
    for (size_t i = 0; i < sums.size(); ++i) {
        const size_t channel = i / g.out_size() % channels;
        const int32_t sum = sums[i] + (q.bias.empty() ? 0 : q.bias[channel]);
        const float scale = q.scale.size() == 1 ? q.scale[0] : q.scale[channel];
        // Limited first so that the conversion is defined; every result past the limit saturates.
        const float scaled = std::clamp(float(sum) * scale, -1e6f, 1e6f);
        expected[i] = std::clamp(int32_t(std::nearbyint(scaled)) + q.y_zero, low, high);
    }

    for (const auto path : kernels::int8::paths()) {
        const test::Int8PathCap cap(path);
        const kernels::int8::PreparedConv conv(w.data(), g);
        std::vector<uint8_t> y_last(sums.size());
        conv.run(channels_last(x, g.batch, g.groups * g.in_channels, g.in_size()).data(), y_last.data(), q);
        const auto y = channels_last(y_last, g.batch, channels, g.out_size(), true);
        for (size_t i = 0; i < y.size(); ++i) {
            const int32_t got = q.y_signed ? int32_t(int8_t(y[i])) : int32_t(y[i]);
            ASSERT_EQ(got, expected[i]) << "path " << int(path) << " case " << c.groups << "g " << c.in_channels << "->"
                                        << c.out_channels << " " << c.size << " k" << c.kernel << " s" << c.stride
                                        << " at " << i;
        }
    }
}

// Scales that spread the sums over the result's range, a few saturating; per channel when
// `per_channel`. A sum of `window` products of random bytes has a spread of about
// sqrt(window) * 74 * 128.
kernels::int8::Requantize requantize(size_t channels, size_t window, bool per_channel) {
    kernels::int8::Requantize q;
    const float base = 50.0f / (std::sqrt(float(window)) * 9500.0f);
    for (size_t c = 0; c < (per_channel ? channels : 1); ++c)
        q.scale.push_back(base * (1.0f + 0.25f * float(c % 5)));
    q.x_zero = 121;
    q.y_zero = 130;
    return q;
}

}  // namespace

TEST(ConvInt8, EqualsIntegerReferenceRequantized) {
    const Case cases[] = {
        // batch, groups, in, out, size, kernel, stride, dilation, pad
        {1, 1, 8, 16, 9, 3, 1, 1, 1},    {1, 1, 3, 17, 15, 7, 2, 1, 3},  {2, 1, 13, 5, 7, 1, 1, 1, 0},
        {1, 1, 32, 40, 16, 1, 2, 1, 0},  {1, 2, 6, 9, 11, 3, 2, 1, 1},   {1, 1, 5, 8, 10, 3, 1, 2, 2},
        {1, 24, 1, 1, 13, 3, 1, 1, 1},   {2, 7, 1, 1, 12, 3, 2, 1, 1},   {1, 1, 4, 33, 17, 3, 1, 1, 1},
        // depthwise: wide and dilated windows, channels off the vector width; few positions of
        // many output channels (split into blocks of channels over the threads)
        {1, 40, 1, 1, 9, 5, 2, 1, 2},    {2, 20, 1, 1, 10, 3, 1, 2, 2},  {1, 1, 16, 70, 3, 3, 1, 1, 1},
        // depthwise over several blocks of 64 channels and a part one: stride 2; two groups of
        // four kernel rows, dilated, padded wider than the data; a 1x1 window whose border rows
        // and columns read only padding; pairs of rows (3x3, stride 1) in two images of an odd
        // count of rows, unpadded
        {1, 130, 1, 1, 9, 3, 2, 1, 1},   {2, 70, 1, 1, 6, 5, 1, 2, 3},   {1, 65, 1, 1, 3, 1, 1, 1, 1},
        {2, 70, 1, 1, 7, 3, 1, 1, 0},
        // depthwise in whole steps of 16 channels (the AVX2 row's), an even and an odd count of
        // offsets reading data at the borders
        {1, 32, 1, 1, 10, 3, 1, 1, 1},   {1, 48, 1, 1, 8, 2, 1, 1, 1},
        // global pooling (a depthwise window over the whole plane) and a classifier's product (a
        // row a position of 1x1)
        {2, 37, 1, 1, 7, 7, 1, 1, 0},    {3, 1, 300, 37, 1, 1, 1, 1, 0}, {1, 1, 1280, 1000, 1, 1, 1, 1, 0},
        // many output channels: tiles of fewer positions, the last a part one, read in place and
        // gathered
        {1, 1, 16, 300, 12, 1, 1, 1, 0}, {1, 1, 8, 130, 11, 3, 1, 1, 1},
        // a product worth a few of the threads with AMX (runs of tiles a thread), all in vectors
        {1, 1, 128, 96, 24, 1, 1, 1, 0},
    };
    for (const auto& c : cases) {
        const size_t channels = c.groups * c.out_channels, window = c.in_channels * c.kernel * c.kernel;
        expect_like_reference(c, requantize(channels, window, true));
    }
}

// Both kinds of step: the product's and the depthwise one (zero points 0 and 255 reach the
// largest products of 16-bit lanes; scales of 10^10 take the scaled sums far past the range of 32 bits).
TEST(ConvInt8, BiasReluAndSignedResults) {
    const Case cases[] = {{1, 1, 6, 20, 8, 3, 1, 1, 1}, {1, 20, 1, 1, 12, 3, 1, 1, 1}};
    const struct {
        bool relu, y_signed;
        int32_t x_zero, y_zero;
        float scale;
    } variants[] = {{true, false, 0, 128, 1.0f},  {false, true, 255, -3, 1.0f}, {true, true, 128, 10, 1.0f},
                    {false, false, 7, 3, 1e10f},   {false, true, 200, 0, 1e10f},  {true, false, 90, 12, 1e10f}};
    for (const auto& c : cases)
        for (const auto& v : variants) {
            auto q = requantize(20, 54, true);
            q.relu = v.relu;
            q.y_signed = v.y_signed;
            q.x_zero = v.x_zero;
            q.y_zero = v.y_zero;
            for (auto& scale : q.scale)
                scale *= v.scale;
            for (size_t ch = 0; ch < 20; ++ch)
                q.bias.push_back(int32_t(ch * 997) - 9000);
            expect_like_reference(c, q);
        }
}
