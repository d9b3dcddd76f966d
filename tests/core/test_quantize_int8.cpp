// The entry of the int8 steps (f32 channels first quantized into bytes channels last) against
// QuantizeLinear's f32 arithmetic in a plain loop (division, rounding half to even, zero point,
// saturation): ties, extremes and infinities, both result types, position counts off the
// kernel's runs, at one thread and at every core.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/quantize_int8.hpp"

using namespace qx;

TEST(QuantizeInt8, ChannelsLastEqualsQuantizeLinear) {
    const struct {
        size_t batch, channels, positions;
        float scale;
        int32_t zero;
        bool y_signed;
    } cases[] = {
        {1, 3, 224 * 224, 0.0187f, 114, false}, {2, 5, 300, 0.5f, 0, false}, {1, 17, 1, 0.25f, -3, true},
        {3, 1, 257, 1e-3f, 127, true}, {2, 3, 300, 0.1f, -7, true},
    };
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(5);
    for (const auto& c : cases) {
        std::normal_distribution<float> normal(0.0f, 200.0f * c.scale);
        std::vector<float> x(c.batch * c.channels * c.positions);
        for (auto& v : x)
            v = normal(rng);
        // Ties on both sides, the saturation's edges and beyond.
        const float special[] = {2.5f * c.scale, -2.5f * c.scale, 0.5f * c.scale, inf, -inf, 3e38f, -3e38f, 0.0f};
        std::copy_n(special, std::min(std::size(special), x.size()), x.begin());
        const float low = c.y_signed ? -128.0f : 0.0f, high = c.y_signed ? 127.0f : 255.0f;
        std::vector<int32_t> expected(x.size());
        for (size_t n = 0; n < c.batch; ++n)
            for (size_t ch = 0; ch < c.channels; ++ch)
                for (size_t p = 0; p < c.positions; ++p) {
                    const float q = std::nearbyint(x[(n * c.channels + ch) * c.positions + p] / c.scale);
                    expected[(n * c.positions + p) * c.channels + ch] =
                        int32_t(std::clamp(q + float(c.zero), low, high));
                }
        for (const size_t threads : {size_t{1}, hardware_threads()}) {
            ThreadArena arena(threads);
            std::vector<uint8_t> y(x.size());
            arena.execute([&] {
                kernels::int8::quantize_channels_last(x.data(), c.batch, c.channels, c.positions,
                                                      {c.scale, c.zero, c.y_signed}, y.data());
            });
            for (size_t i = 0; i < y.size(); ++i)
                ASSERT_EQ(c.y_signed ? int32_t(int8_t(y[i])) : int32_t(y[i]), expected[i])
                    << c.channels << " channels, " << c.positions << " positions, at " << i << " threads " << threads;
        }
    }
}
