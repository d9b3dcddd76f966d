// The quantized form: what make_quantize / make_dequantize write, match_quantize /
// match_dequantize read back, and which FakeQuantize nodes read as a u8 quantize-dequantize.

#include <gtest/gtest.h>

#include "quorvix/op/fake_quantize.hpp"
#include "quorvix/op/util/quantization.hpp"
#include "shape_ops_test_util.hpp"

using namespace qx;
using namespace qx::test;
using op::v0::Constant;
namespace q = qx::op::quantization;

namespace {

// An f32 constant, scalar unless a shape is given.
std::shared_ptr<Constant> f32s(const std::vector<float>& values, const Shape& shape = {}) {
    return std::make_shared<Constant>(element::f32, shape, values);
}

// The output high always equals the input high, and the output low defaults to the input low, so
// only out_low can make the two ranges differ.
std::shared_ptr<op::v0::FakeQuantize> fake_quantize(const Output<Node>& x, std::vector<float> low,
                                                    std::vector<float> high, size_t levels,
                                                    std::vector<float> out_low = {}) {
    // One value gives scalar bounds; several give [1, C, 1], one per channel of a [1, C, 8] input.
    const Shape shape = low.size() == 1 ? Shape{} : Shape{1, low.size(), 1};
    return std::make_shared<op::v0::FakeQuantize>(x, f32s(low, shape), f32s(high, shape),
                                                  f32s(out_low.empty() ? low : out_low, shape), f32s(high, shape),
                                                  levels);
}

}  // namespace

TEST(QuantizedForm, WhatIsWrittenIsReadBack) {
    auto x = param(element::f32, PartialShape{2, 3});
    auto scale = f32s({0.1f}), zero = std::make_shared<Constant>(element::u8, Shape{}, std::vector<uint8_t>{7});
    // An i8 quantize with a u8 zero point; the match must give back the same value and scale
    // outputs and the requested type.
    const auto quantized = q::make_quantize(x, scale, zero, element::i8);
    const auto read = q::match_quantize(*quantized.get_node());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, x->output(0));
    EXPECT_EQ(read->scale, scale->output(0));
    EXPECT_EQ(read->type, element::i8);
    ASSERT_TRUE(read->zero_point.get_node());

    const auto dequantized = q::make_dequantize(quantized, scale, zero);
    // The dequantize match must find the quantized output it was built on.
    const auto back = q::match_dequantize(dequantized);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->quantized, quantized);
    EXPECT_EQ(back->scale, scale->output(0));
    // No zero point: neither an Add nor a Subtract.
    EXPECT_FALSE(q::match_dequantize(q::make_dequantize(quantized, scale, {}))->zero_point.get_node());
    EXPECT_FALSE(q::match_quantize(*q::make_quantize(x, scale, {}, element::u8).get_node())->zero_point.get_node());
    // Not the form: a narrow float, an f32 result.
    EXPECT_FALSE(q::match_quantize(*q::make_quantize(x, scale, {}, element::f8e4m3).get_node()));
    EXPECT_FALSE(q::match_dequantize(x));
}

// x is [1, 3, 8], so per-channel bounds of shape [1, 3, 1] give one range per row of eight values.
TEST(QuantizedForm, AnExactFakeQuantizeIsAQuantizeDequantizePair) {
    // Per tensor (scale 0.01, zero point 128) and per channel (zero points 0, 128 and 255).
    auto x = param(element::f32, PartialShape{1, 3, 8});
    std::vector<float> values;
    for (int i = 0; i < 24; ++i)
        values.push_back(-3.0f + 0.26f * float(i));
    const Tensor in = tensor(element::f32, {1, 3, 8}, values);
    // The per-channel ranges give zero points 0, 128 and 255; inputs run from -3.0 to 2.98 in
    // steps of 0.26, past every range, so saturation is exercised too.
    for (const auto& [low, high] : {std::pair{std::vector<float>{-1.28f}, std::vector<float>{1.27f}},
                                    std::pair{std::vector<float>{0, -1.28f, -2.55f}, std::vector<float>{2.55f, 1.27f, 0}}}) {
        const auto fq = fake_quantize(x, low, high, 256);
        const auto read = q::match_fake_quantize(*fq);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->type, element::u8);
        // The matched value, scale, zero point and type are rebuilt as a quantize then dequantize,
        // which must compute what the FakeQuantize does to within 1e-6.
        const auto pair = q::make_dequantize(q::make_quantize(read->value, read->scale, read->zero_point, read->type),
                                             read->scale, read->zero_point);
        const auto expected = values_of<float>(run(fq, {{x, in}})), got = values_of<float>(run(pair, {{x, in}}));
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(got[i], expected[i], 1e-6f) << i;
    }
}

TEST(QuantizedForm, OtherFakeQuantizesAreNot) {
    auto x = param(element::f32, PartialShape{1, 3, 8});
    // 255 levels (clamped short of u8's range), 0 between levels, output range unlike the input's.
    EXPECT_FALSE(q::match_fake_quantize(*fake_quantize(x, {-1.27f}, {1.27f}, 255)));
    EXPECT_FALSE(q::match_fake_quantize(*fake_quantize(x, {-1.0f}, {1.0f}, 256)));
    EXPECT_FALSE(q::match_fake_quantize(*fake_quantize(x, {-1.28f}, {1.27f}, 256, {0.0f})));
    // A lower bound that is a Parameter rather than a constant is not read as the form either.
    auto low = param(element::f32, PartialShape{});
    EXPECT_FALSE(q::match_fake_quantize(
        *std::make_shared<op::v0::FakeQuantize>(x, low, f32s({1.27f}), f32s({-1.28f}), f32s({1.27f}), 256)));
}
