// The arithmetic of weight compression, on the cases whose numbers are known by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quorvix/base/type/bfloat16.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/offline/quantization.hpp"

using namespace qx;
using namespace qx::pass::quantization;

// The comment on the il > ih case names the middle arguments: value, then input low and high,
// output low and high, then levels.
TEST(Quantization, FakeQuantizeValueAcceptsEitherOrientation) {
    EXPECT_EQ(fake_quantize_value(-1.0f, -1.0f, 1.0f, -128.0f, 127.0f, 255.0f), -128.0f);  // at the low bound
    EXPECT_NEAR(fake_quantize_value(1.0f, -1.0f, 1.0f, -128.0f, 127.0f, 255.0f), 127.0f, 1e-4);
    // With equal input bounds there is no range to scale. 0.5 maps to the output low of 0 and 0.6
    // to the output high of 10.
    EXPECT_EQ(fake_quantize_value(0.5f, 0.5f, 0.5f, 0.0f, 10.0f, 10.0f), 0.0f);   // equal bounds: at or below
    EXPECT_EQ(fake_quantize_value(0.6f, 0.5f, 0.5f, 0.0f, 10.0f, 10.0f), 10.0f);  // and above
    EXPECT_EQ(fake_quantize_value(3.0f, 2.0f, 1.0f, 0.0f, 10.0f, 10.0f), 10.0f);  // il > ih: above il gives oh
    // With the input bounds swapped, 1.5 sits midway between 2 and 1 and maps to 5, midway in
    // [0,10].
    EXPECT_NEAR(fake_quantize_value(1.5f, 2.0f, 1.0f, 0.0f, 10.0f, 10.0f), 5.0f, 1e-6);  // mirrored formula
    // The float16 overload follows the same arithmetic: 0.25 in [0,1] scaled to [0,4] gives 1.
    EXPECT_EQ(static_cast<float>(fake_quantize_value(float16(0.25f), float16(0.0f), float16(1.0f), float16(0.0f),
                                                     float16(4.0f), float16(4.0f))),
              1.0f);
}

TEST(Quantization, RoundingKeepsLowBitsAndZeroesWhatHasNoInteger) {
    // -3 keeps its low byte 0xFD, and 128 stays 128 as an unsigned byte. round_to_nibble keeps the
    // low four bits, so -3 becomes 16-3 = 13.
    EXPECT_EQ(round_to_byte(-3.0f), 0xFD);
    EXPECT_EQ(round_to_byte(2.5f), 2);  // ties to even
    EXPECT_EQ(round_to_byte(128.0f), 128);
    EXPECT_EQ(round_to_nibble(-3.0f), 13);
    // NaN, plus or minus 3e9 and infinity all come out as 0.
    for (const float nothing : {std::numeric_limits<float>::quiet_NaN(), 3e9f, -3e9f,
                                std::numeric_limits<float>::infinity()})
        EXPECT_EQ(round_to_byte(nothing), 0) << nothing;
}

TEST(Quantization, ScaleAndZeroPointOfASymmetricRange) {
    const std::vector<float> low{-1.0f}, high{1.0f};
    float scale = 0, zero_point = 0;
    bool zero_point_is_zero = true;
    // scale = (1 - (-1)) / 255 = 2/255. zero point = -128 - (-1)/scale = -128 + 127.5 = -0.5,
    // which float rounding leaves as -0.50000763. That is nonzero, so the flag is cleared.
    compute_scale_and_zero_point<float>({low.data(), {}}, {high.data(), {}}, &scale, &zero_point, 255.0f, -128.0f,
                                        zero_point_is_zero);
    EXPECT_FLOAT_EQ(scale, 2.0f / 255.0f);
    EXPECT_FLOAT_EQ(zero_point, -0.50000763f);
    EXPECT_FALSE(zero_point_is_zero);

    // Per channel against a broadcast high bound; a zero-width channel gets scale 0 and zero point 0.
    const std::vector<float> lows{0.0f, 2.0f}, highs{2.0f};
    std::vector<float> scales(2), zero_points(2);
    zero_point_is_zero = true;
    compute_scale_and_zero_point<float>({lows.data(), {2, 1}}, {highs.data(), {1}}, scales.data(), zero_points.data(),
                                        2.0f, 0.0f, zero_point_is_zero);
    EXPECT_EQ(scales, (std::vector<float>{1.0f, 0.0f}));
    EXPECT_EQ(zero_points, (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(zero_point_is_zero);
}

// Reads a constant back as a vector of T, so sign-extended 4-bit codes come out as ordinary
// integers.
template <class T>
std::vector<T> values_of(const std::shared_ptr<op::v0::Constant>& constant) {
    return constant->cast_vector<T>();
}

TEST(Quantization, SignedFourBitWeightsAreStoredSignExtended) {
    // 16 levels over [-8, 7]: each weight is its own integer.
    const std::vector<float> weights{-8.0f, -3.0f, 0.0f, 7.0f}, low{-8.0f}, high{7.0f}, zero{0.0f};
    bool can_fuse = true;
    const auto constant = quantize_weights<float>(element::i4, {weights.data(), {4}}, {low.data(), {}},
                                                  {high.data(), {}}, {zero.data(), {}}, 16, true, can_fuse);
    ASSERT_TRUE(constant);
    EXPECT_EQ(constant->get_element_type(), element::i4);
    EXPECT_EQ(values_of<int64_t>(constant), (std::vector<int64_t>{-8, -3, 0, 7}));
    EXPECT_FALSE(can_fuse);  // no zero point to fold
}

TEST(Quantization, ZeroPointFoldsOnlyWhenEveryDifferenceIsWholeAndInRange) {
    const std::vector<float> low{-128.0f}, high{127.0f};
    // Every call uses the range [-128,127] with 256 levels into i8, varying only the weights and
    // the single zero point.
    const auto quantize = [&](std::vector<float> weights, float zero_point, bool& can_fuse) {
        return quantize_weights<float>(element::i8, {weights.data(), {weights.size()}}, {low.data(), {}},
                                       {high.data(), {}}, {&zero_point, {}}, 256, false, can_fuse);
    };
    bool can_fuse = false;
    // -10-2 = -12 and 5-2 = 3 are whole and fit i8, so the zero point folds into the codes.
    auto constant = quantize({-10.0f, 5.0f}, 2.0f, can_fuse);
    EXPECT_TRUE(can_fuse);
    EXPECT_EQ(values_of<int64_t>(constant), (std::vector<int64_t>{-12, 3}));
    // One difference falls outside i8, so nothing folds and the codes keep the plain weights -10
    // and 127.
    constant = quantize({-10.0f, 127.0f}, -1.0f, can_fuse);  // 127 - (-1) = 128 does not fit
    EXPECT_FALSE(can_fuse);
    EXPECT_EQ(values_of<int64_t>(constant), (std::vector<int64_t>{-10, 127}));
    constant = quantize({1.0f}, 0.5f, can_fuse);  // not whole
    EXPECT_FALSE(can_fuse);
}

TEST(Quantization, ChainCodesTakeTheUnsignedTwinAndFuseOnlyWhatFits) {
    // Wraps the codes in a constant of the chain's type and requantizes them against a fixed high
    // bound of 1.
    const auto requantize = [](element::Type chain, std::vector<int64_t> codes, float low, float zero, bool& can_fuse) {
        const auto constant = std::make_shared<op::v0::Constant>(chain, Shape{codes.size()}, codes);
        const float high = 1.0f;
        return requantize_for_decompression_chain<float>(*constant, {&low, {}}, {&high, {}}, {&zero, {}}, can_fuse);
    };
    bool can_fuse = false;
    // With zero point 0, the i8 codes 0 and 127 come back as u8 with the same values.
    auto constant = requantize(element::i8, {0, 127}, 0.0f, 0.0f, can_fuse);
    ASSERT_TRUE(constant);
    EXPECT_EQ(constant->get_element_type(), element::u8);
    EXPECT_EQ(values_of<int64_t>(constant), (std::vector<int64_t>{0, 127}));
    // -3-2 = -5 and 5-2 = 3 fit i8, so the zero point is fused and the type stays i8.
    constant = requantize(element::i8, {-3, 5}, -1.0f, 2.0f, can_fuse);
    EXPECT_TRUE(can_fuse);
    EXPECT_EQ(constant->get_element_type(), element::i8);
    EXPECT_EQ(values_of<int64_t>(constant), (std::vector<int64_t>{-5, 3}));
    // 7 - (-10) is whole but beyond u4 (the twin of an i4 chain): the codes stay.
    constant = requantize(element::i4, {1, 7}, 0.0f, -10.0f, can_fuse);
    EXPECT_FALSE(can_fuse);
    EXPECT_EQ(constant->get_element_type(), element::u4);
    EXPECT_EQ(values_of<int64_t>(constant), (std::vector<int64_t>{1, 7}));
    requantize(element::i8, {1}, 0.0f, 0.5f, can_fuse);
    EXPECT_FALSE(can_fuse);  // 1 - 0.5 is not whole
    // An f16 chain yields no constant.
    EXPECT_FALSE(requantize(element::f16, {1}, 0.0f, 0.0f, can_fuse));  // not an integer chain
}

TEST(Quantization, RangesThatDoNotBroadcastAreDeclined) {
    const std::vector<float> weights{0.0f, 1.0f, 2.0f, 3.0f}, bounds{0.0f, 1.0f, 2.0f};
    bool can_fuse = false;
    // Bounds of shape {3} cannot broadcast to weights of shape {2,2}, so quantize_weights yields
    // no constant.
    EXPECT_FALSE(quantize_weights<float>(element::u8, {weights.data(), {2, 2}}, {bounds.data(), {3}},
                                         {bounds.data(), {3}}, {bounds.data(), {}}, 256, true, can_fuse));
    // broadcasts_to accepts extent 1 against 3 and a scalar against anything, but refuses a source
    // of higher rank than the target.
    EXPECT_TRUE(broadcasts_to({2, 1}, {2, 3}) && broadcasts_to({}, {2, 3}));
    EXPECT_FALSE(broadcasts_to({1, 2, 3}, {2, 3}));
}
