/*
 * Tests the NV12 and I420 colour-conversion operations. It covers output shapes inferred from one,
 * two or three input planes, the errors for badly sized planes, and cloning. It also checks pixel
 * values for one 2 x 2 image in u8 and in f32, and which opsets contain the four operations.
 */
#include <gtest/gtest.h>

#include "error_checks.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/i420_to_bgr.hpp"
#include "quorvix/op/i420_to_rgb.hpp"
#include "quorvix/op/nv12_to_bgr.hpp"
#include "quorvix/op/nv12_to_rgb.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::expect_error;
using qx::test::param;

namespace {

TEST(ColorConversion, Shapes) {
    const Dimension any;
    // A single NV12 plane stacks Y over interleaved UV, so it is 3/2 of the image height: 6..12
    // gives 4..8. The last axis becomes 3 colour channels.
    op::v8::NV12toRGB single(param(element::u8, {2, Dimension(6, 12), any, 1}));
    EXPECT_EQ(single.get_output_partial_shape(0), (PartialShape{2, Dimension(4, 8), any, 3}));
    EXPECT_EQ(single.get_output_element_type(0), element::u8);
    // The shape is merged from both planes: width 8 comes from the Y plane, and batch 3 and height
    // 2 * 2 = 4 come from the UV plane.
    op::v8::NV12toBGR two(param(element::f32, {any, any, 8, 1}), param(element::f32, {3, 2, any, 2}));
    EXPECT_EQ(two.get_output_partial_shape(0), (PartialShape{3, 4, 8, 3}));
    // Only the U plane is known, and it is half the image size, so [1,3,2,1] gives a 6 x 4 image.
    op::v8::I420toRGB three(param(element::u8, PartialShape::dynamic()), param(element::u8, {1, 3, 2, 1}),
                            param(element::u8, PartialShape::dynamic()));
    EXPECT_EQ(three.get_output_partial_shape(0), (PartialShape{1, 6, 4, 3}));

    // Clones keep the plane form.
    const auto clone = two.clone_with_new_inputs({param(element::u8, {1, 4, 6, 1}), param(element::u8, {1, 2, 3, 2})});
    EXPECT_TRUE(is_type<op::v8::NV12toBGR>(clone));
    EXPECT_EQ(clone->get_output_partial_shape(0), (PartialShape{1, 4, 6, 3}));

    // A single I420 plane of height 6 holds an image 4 high and 5 wide, and the odd width is
    // rejected.
    expect_error([] { op::v8::I420toBGR(param(element::u8, {1, 6, 5, 1})); }, "must be even");
    // For a Y plane 4 x 6 the UV plane must be 2 x 3, not 3 x 3.
    expect_error([] { op::v8::NV12toRGB(param(element::u8, {1, 4, 6, 1}), param(element::u8, {1, 3, 3, 2})); },
                 "must have half the height and width");
}

TEST(ColorConversion, Pixels) {
    // One 2 x 2 image, one plane: Y 16 (black), 235 (white), 81 and 145; U 90, V 240 (reddish).
    const auto nv12 = test::tensor(element::u8, {1, 3, 2, 1}, {16, 235, 81, 145, 90, 240});
    // Rows 0 and 1 of the single plane hold the four Y values, and row 2 holds the U, V pair.
    op::v8::NV12toRGB rgb(param(element::u8, {1, 3, 2, 1}));
    // R = 1.164 (Y - 16) + 1.596 * 112 = 1.164 (Y - 16) + 178.752
    // G = 1.164 (Y - 16) + 0.391 * 38 - 0.813 * 112 = 1.164 (Y - 16) - 76.198
    // B = 1.164 (Y - 16) - 2.018 * 38 = 1.164 (Y - 16) - 76.684
    EXPECT_EQ(test::values(test::run(rgb, {nv12})[0]),
              (std::vector<double>{179, 0, 0, 255, 179, 178, 254, 0, 0, 255, 74, 73}));
    // The same image as I420 planes, to BGR in f32.
    op::v8::I420toBGR bgr(param(element::f32, {1, 2, 2, 1}), param(element::f32, {1, 1, 1, 1}),
                          param(element::f32, {1, 1, 1, 1}));
    const auto out = test::values(test::run(bgr, {test::tensor(element::f32, {1, 2, 2, 1}, {16, 235, 81, 145}),
                                                  test::tensor(element::f32, {1, 1, 1, 1}, {90}),
                                                  test::tensor(element::f32, {1, 1, 1, 1}, {240})})[0]);
    // In f32 the channels come in B, G, R order, clamped to 0..255 but not rounded. For example, Y
    // = 16 gives B and G 0 and R 178.752.
    const std::vector<double> expected{0, 0, 178.752, 178.232, 178.718, 255, 0, 0, 254.412, 73.472, 73.958, 255};
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_NEAR(out[i], expected[i], 1e-3) << i;
}

TEST(ColorConversion, Opsets) {
    // All four names must be in opset 8 and absent from opset 7.
    for (const char* name : {"NV12toRGB", "NV12toBGR", "I420toRGB", "I420toBGR"}) {
        EXPECT_TRUE(get_opset8().contains_type(name)) << name;
        EXPECT_FALSE(get_opset(7).contains_type(name)) << name;
    }
}

}  // namespace
