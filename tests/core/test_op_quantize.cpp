// Quantisation and conversion: FakeConvert, FakeQuantize, ConvertLike.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorvix/op/convert_like.hpp"
#include "quorvix/op/fake_convert.hpp"
#include "quorvix/op/fake_quantize.hpp"
#include "shape_ops_test_util.hpp"

using namespace qx;
using namespace qx::test;
using op::v0::Constant;
using op::v1::ConvertLike;
using op::v13::FakeConvert;

namespace {

// Builds an f32 Constant of the given shape. An empty shape gives a scalar, so f32s({1}, {}) is
// the scalar 1 and f32s({2}, {1}) is a one-element vector holding 2.
std::shared_ptr<Constant> f32s(const std::vector<float>& values, const Shape& shape) {
    return std::make_shared<Constant>(element::f32, shape, values);
}

}  // namespace

TEST(FakeConvert, RoundsThroughTheEightBitType) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto x = param(element::f32, PartialShape{5});
    const Tensor in = tensor(element::f32, {5}, std::vector<float>{0.3f, 1000, -1000, nan, 0});
    // With a scale of 1 the values go straight through e4m3. 1000 and -1000 land on its largest
    // magnitude, 448. NaN stays NaN and 0 stays 0.
    auto e4m3 = std::make_shared<FakeConvert>(x, f32s({1}, {}), "f8e4m3");
    const auto v = values_of<float>(run(e4m3, {{x, in}}));
    // 0.3 lies between the codes 0.28125 and 0.3125; out-of-range values saturate.
    EXPECT_EQ(v[0], 0.3125f);
    EXPECT_EQ(v[1], 448.0f);
    EXPECT_EQ(v[2], -448.0f);
    EXPECT_TRUE(std::isnan(v[3]));
    EXPECT_EQ(v[4], 0.0f);
    // e5m2 keeps two mantissa bits, so between 512 and 1024 its step is 128. 1000 therefore rounds
    // up to 1024 instead of saturating.
    auto e5m2 = std::make_shared<FakeConvert>(x, f32s({1}, {}), "f8e5m2");
    EXPECT_EQ(values_of<float>(run(e5m2, {{x, in}}))[1], 1024.0f);
    // The value is multiplied by the scale first. 1000 * 100 = 100000 exceeds the e5m2 maximum
    // 57344 and saturates there, and dividing by 100 gives 573.44.
    EXPECT_EQ(values_of<float>(run(std::make_shared<FakeConvert>(x, f32s({100}, {}), "f8e5m2"), {{x, in}}))[1], 573.44f);

    // Scale and shift: (f8(0.3 * 2 - 1) + 1) / 2 = (-0.40625 + 1) / 2.
    auto shifted = std::make_shared<FakeConvert>(x, f32s({2}, {1}), f32s({1}, {1}), "f8e4m3");
    // The shift is a one-element vector holding 1. 0.3 * 2 - 1 = -0.4 lies between the e4m3 codes
    // -0.375 and -0.40625 (step 0.03125 in [0.25, 0.5)) and rounds to the nearer -0.40625.
    EXPECT_EQ(values_of<float>(run(shifted, {{x, in}}))[0], 0.296875f);
}

TEST(FakeConvert, ScalesBroadcastAndInputsAreChecked) {
    auto x = param(element::f16, PartialShape{2, 3});
    // The [2, 1] scale gives one factor per row, broadcast over the three columns of [2, 3].
    auto scale = std::make_shared<Constant>(element::f16, Shape{2, 1}, std::vector<float>{1, 4});
    auto fc = std::make_shared<FakeConvert>(x, scale, "f8e4m3");
    // The output type and shape follow the data, not the f8 destination. The attribute is readable
    // both as its text and as the matching element type.
    EXPECT_EQ(fc->get_output_element_type(0), element::f16);
    EXPECT_EQ(fc->get_output_partial_shape(0), PartialShape({2, 3}));
    EXPECT_EQ(fc->get_destination_type(), "f8e4m3");
    EXPECT_EQ(fc->get_destination_element_type(), element::f8e4m3);
    // Row 1 is scaled by 4: 0.3 -> f16 0.2998 * 4 = 1.199 -> 1.25 (e4m3 step 0.125) / 4.
    const Tensor in = tensor(element::f16, {2, 3}, std::vector<float>{0.3f, 1, 2, 0.3f, 1, 2});
    // In row 0, with scale 1, f16 0.2998 rounds to the e4m3 code 0.3125. The values 1 and 2 are
    // exact codes in both rows.
    EXPECT_EQ(values_of<float>(run(fc, {{x, in}})), (std::vector<float>{0.3125f, 1, 2, 0.3125f, 1, 2}));

    // This scale is f32 against f16 data. The test expects the type message, even though the
    // scale's shape [4] would not broadcast to [2, 3] either.
    expect_error([&] { std::make_shared<FakeConvert>(x, f32s({1, 2, 3, 4}, {4}), "f8e4m3"); },
                 "Scale and shift must have the data's element type");
    // The element type matches the data, so only the shape is wrong: under numpy rules the
    // trailing 4 meets 3.
    auto wide = std::make_shared<Constant>(element::f16, Shape{4}, std::vector<float>{1, 2, 3, 4});
    expect_error([&] { std::make_shared<FakeConvert>(x, wide, "f8e4m3"); },
                 "Input 1 of shape [4] does not broadcast to the data's shape [2,3]");
    // f8e8m0 is refused as a destination format, unlike f8e4m3 and f8e5m2 used above.
    expect_error([&] { std::make_shared<FakeConvert>(x, scale, "f8e8m0"); }, "Bad format for f8 conversion type: f8e8m0");
    expect_error([] { std::make_shared<FakeConvert>(param(element::i32, PartialShape{2}), i64s({1}), "f8e4m3"); },
                 "The data must be f32, f16 or bf16");
}

TEST(FakeQuantize, LevelsAndRanges) {
    auto x = param(element::f32, PartialShape{8});
    // Input range [0, 1] is mapped onto output range [-1, 1] with 3 levels. The results for -1 and
    // 2 show x clamped to the input range before rounding.
    auto fq = std::make_shared<op::v0::FakeQuantize>(x, f32s({0}, {}), f32s({1}, {}), f32s({-1}, {}), f32s({1}, {}), 3);
    EXPECT_EQ(fq->get_levels(), 3u);
    // With no broadcast argument, the node reports numpy broadcasting.
    EXPECT_EQ(fq->get_auto_broadcast(), op::AutoBroadcastSpec(op::AutoBroadcastType::NUMPY));
    // Three levels: -1, 0, 1. Halfway values round to the even step (0.25 -> step 0, 0.75 -> step 2).
    const Tensor in = tensor(element::f32, {8}, std::vector<float>{-1, 0, 0.2f, 0.25f, 0.5f, 0.75f, 1, 2});
    // Worked case: 0.5 gives (0.5 - 0) / 1 * 2 = step 1, and -1 + 1 * (2 / 2) = 0.
    EXPECT_EQ(values_of<float>(run(fq, {{x, in}})), (std::vector<float>{-1, -1, -1, -1, 0, 1, 1, 1}));

    // Per-row ranges (numpy), and the same ranges placed at axis 0 (pdpd).
    auto rows = param(element::f32, PartialShape{2, 2});
    // Two levels per row: row 0 maps [0, 1] onto {0, 1} and row 1 maps [10, 20] onto {10, 20}. So
    // 0.4 -> 0, 0.6 -> 1, 14 -> 10 and 16 -> 20.
    auto low = f32s({0, 10}, {2, 1}), high = f32s({1, 20}, {2, 1});
    auto per_row = std::make_shared<op::v0::FakeQuantize>(rows, low, high, low, high, 2);
    const Tensor grid = tensor(element::f32, {2, 2}, std::vector<float>{0.4f, 0.6f, 14, 16});
    EXPECT_EQ(values_of<float>(run(per_row, {{rows, grid}})), (std::vector<float>{0, 1, 10, 20}));
    auto flat_low = f32s({0, 10}, {2}), flat_high = f32s({1, 20}, {2});
    // PDPD with axis 0 lines the [2] ranges up with dimension 0 of [2, 2], giving the same per-row
    // ranges. Numpy rules would align them with the last dimension instead.
    auto pdpd = std::make_shared<op::v0::FakeQuantize>(rows, flat_low, flat_high, flat_low, flat_high, 2,
                                                       op::AutoBroadcastSpec(op::AutoBroadcastType::PDPD, 0));
    EXPECT_EQ(values_of<float>(run(pdpd, {{rows, grid}})), (std::vector<float>{0, 1, 10, 20}));

    expect_error([&] { std::make_shared<op::v0::FakeQuantize>(x, f32s({0}, {}), f32s({1}, {}), f32s({0}, {}), f32s({1}, {}), 1); },
                 "levels must be at least 2");
    // Under numpy rules [2] cannot align with [8], and the message names the offending input by
    // its index.
    expect_error([&] { std::make_shared<op::v0::FakeQuantize>(x, f32s({0, 0}, {2}), f32s({1}, {}), f32s({0}, {}), f32s({1}, {}), 4); },
                 "Input 1 of shape [2] does not broadcast to X's shape [8]");
    expect_error([] {
        // All five inputs are the same i32 parameter, so the data X itself has a non-floating
        // type.
        auto i = param(element::i32, PartialShape{2});
        std::make_shared<op::v0::FakeQuantize>(i, i, i, i, i, 4);
    }, "X must be f32, f16, bf16 or f64");
}

TEST(ConvertLike, TakesTheSecondInputsType) {
    auto x = param(element::f32, PartialShape{3});
    auto like = param(element::i8, PartialShape{7, 7});
    auto convert = std::make_shared<ConvertLike>(x, like);
    // Only the element type of like is used. Its [7, 7] shape does not reach the output, which
    // keeps x's shape [3].
    EXPECT_EQ(convert->get_output_element_type(0), element::i8);
    EXPECT_EQ(convert->get_output_partial_shape(0), PartialShape{3});
    const Tensor out = run(convert, {{x, tensor(element::f32, {3}, std::vector<float>{-1.7f, 300, 2.5f})},
                                     {like, Tensor(element::i8, {7, 7})}});
    // Reals truncate toward zero and integers saturate, as Convert does.
    EXPECT_EQ(values_of<int>(out), (std::vector<int>{-1, 127, 2}));
    // Converting to string is refused when the node is built, not when it runs.
    expect_error([&] { std::make_shared<ConvertLike>(x, param(element::string, PartialShape{1})); },
                 "Cannot convert f32 to string");
}
