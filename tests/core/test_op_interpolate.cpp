/*
 * Tests Interpolate v4 and v11: output shapes from constant sizes or scales with optional axes and
 * pads, shapes from targets known only at run time, nearest rounding, linear sampling on u8 data,
 * and the attribute listing and opset versions. Small helpers make one-dimensional i64 and f32
 * constants and attribute sets with the calculation mode and pads. Every constant-target case runs
 * through both versions. v4 receives a sizes and a scales input at once, with an empty constant
 * for the one its mode ignores, and an error case must fail in both with the same text.
 */
#include <gtest/gtest.h>

#include "error_checks.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/interpolate.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::expect_error;
using qx::test::param;
using Attrs = op::util::InterpolateBase::InterpolateAttrs;
using Mode = op::util::InterpolateBase::InterpolateMode;
using Calc = op::util::InterpolateBase::ShapeCalcMode;
using Transform = op::util::InterpolateBase::CoordinateTransformMode;
using Nearest = op::util::InterpolateBase::NearestMode;

namespace {

std::shared_ptr<op::v0::Constant> i64s(const std::vector<int64_t>& values) {
    return op::v0::Constant::create(element::i64, Shape{values.size()}, values);
}

std::shared_ptr<op::v0::Constant> f32s(const std::vector<float>& values) {
    return op::v0::Constant::create(element::f32, Shape{values.size()}, values);
}

// Sets the calculation mode and pads, leaving every other attribute at its default.
Attrs attrs(Calc calc, std::vector<size_t> pads_begin = {}, std::vector<size_t> pads_end = {}) {
    Attrs a;
    a.shape_calculation_mode = calc;
    a.pads_begin = std::move(pads_begin);
    a.pads_end = std::move(pads_end);
    return a;
}

// When error is non-empty, construction must fail with that text and expected is not read; calc
// decides whether sizes or scales is used.
struct ShapeCase {
    PartialShape data;
    Calc calc;
    std::vector<int64_t> sizes;
    std::vector<float> scales;
    std::vector<int64_t> axes;  // empty: no axes input
    std::vector<size_t> pads_begin, pads_end;
    PartialShape expected;
    std::string error;
};

// Scale 2.5 on axis 3 turns 5 into 12.5, kept as 12, and 0.5 on axis 2 turns 4 into 2. Pads come
// before resizing: {0,1,1,0} and {0,2,0,1} on {1, 3, 4, 5} give 1, 6, 5 and 6, and size 6 then
// replaces axis 2. Intervals scale too, 4..8 by 1.5 to 6..12. Axes 2 and -2 name the same axis of
// rank 4.
TEST(Interpolate, ShapeInferenceFromConstantTargets) {
    const Dimension any;
    const auto S = Calc::SIZES, C = Calc::SCALES;
    const std::vector<ShapeCase> cases = {
        {{1, 3, 4, 5}, S, {1, 3, 8, 2}, {}, {}, {}, {}, {1, 3, 8, 2}, ""},
        {{1, 3, 4, 5}, S, {8, 2}, {}, {2, 3}, {}, {}, {1, 3, 8, 2}, ""},
        {{1, 3, 4, 5}, S, {7}, {}, {-1}, {}, {}, {1, 3, 4, 7}, ""},
        {{1, 3, 4, 5}, C, {}, {2.5f, 0.5f}, {3, 2}, {}, {}, {1, 3, 2, 12}, ""},
        // 10 * 0.7f lands just below 7: the small allowance keeps the length.
        {{1, 3, 3, 10}, C, {}, {1.0f / 3, 0.7f}, {2, 3}, {}, {}, {1, 3, 1, 7}, ""},
        {{any, 3, Dimension(4, 8), any}, C, {}, {1.5f, 2.0f}, {2, 3}, {}, {}, {any, 3, Dimension(6, 12), any}, ""},
        {{1, 3, 4, 5}, S, {6}, {}, {2}, {0, 1, 1, 0}, {0, 2, 0, 1}, {1, 6, 6, 6}, ""},
        {PartialShape::dynamic(), S, {6}, {}, {2}, {}, {}, PartialShape::dynamic(), ""},
        {{1, 3, 4, 5}, S, {8, 2}, {}, {2, 4}, {}, {}, {}, "The axis 4 is out of the range [-4, 3]"},
        {{1, 3, 4, 5}, S, {8, 2}, {}, {2, -2}, {}, {}, {}, "The axes repeat axis 2"},
        {{1, 3, 4, 5}, S, {8}, {}, {2, 3}, {}, {}, {}, "The sizes input holds 1 values for 2 axes"},
        {{1, 3, 4, 5}, S, {-8}, {}, {2}, {}, {}, {}, "The sizes input holds a negative length"},
        {{1, 3, 4, 5}, C, {}, {0.0f}, {2}, {}, {}, {}, "a scale that is not positive"},
        {{1, 3, 4, 5}, S, {8}, {}, {2}, {1, 1}, {}, {}, "The pads need one value per axis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.to_string());
        const auto a = attrs(c.calc, c.pads_begin, c.pads_end);
        // Picks an i64 sizes or an f32 scales constant by the case's mode.
        const auto target = [&]() -> Output<Node> {
            return c.calc == Calc::SIZES ? Output<Node>(i64s(c.sizes)) : Output<Node>(f32s(c.scales));
        };
        const auto make11 = [&] {
            if (c.axes.empty())
                return std::make_shared<op::v11::Interpolate>(param(element::f32, c.data), target(), a);
            return std::make_shared<op::v11::Interpolate>(param(element::f32, c.data), target(), i64s(c.axes), a);
        };
        // v4 takes both targets and uses the one the mode names.
        const auto make4 = [&] {
            const auto sizes = c.calc == Calc::SIZES ? i64s(c.sizes) : i64s({});
            const auto scales = c.calc == Calc::SCALES ? f32s(c.scales) : f32s({});
            if (c.axes.empty())
                return std::make_shared<op::v4::Interpolate>(param(element::f32, c.data), sizes, scales, a);
            return std::make_shared<op::v4::Interpolate>(param(element::f32, c.data), sizes, scales, i64s(c.axes), a);
        };
        // Error cases are built with both versions and skip the shape checks.
        if (!c.error.empty()) {
            expect_error(make11, c.error);
            expect_error(make4, c.error);
            continue;
        }
        EXPECT_EQ(make11()->get_output_partial_shape(0), c.expected);
        EXPECT_EQ(make4()->get_output_partial_shape(0), c.expected);
    }
}

TEST(Interpolate, ShapeInferenceFromUnknownTargets) {
    const Dimension any;
    const auto a = attrs(Calc::SIZES, {0, 1, 0}, {0, 1, 0});
    // Listed axes become dynamic, the others keep their (padded) lengths.
    op::v11::Interpolate listed(param(element::f32, {2, 3, 4}), param(element::i64, {1}), i64s({2}), a);
    // Pads of 1 on each side make axis 1 length 5; axis 2 is listed but its size is a parameter,
    // so it is unknown.
    EXPECT_EQ(listed.get_output_partial_shape(0), (PartialShape{2, 5, any}));
    // With the axes themselves a parameter, any axis may be resized, so all three are unknown.
    op::v11::Interpolate unknown_axes(param(element::f32, {2, 3, 4}), i64s({5}), param(element::i64, {1}), a);
    EXPECT_EQ(unknown_axes.get_output_partial_shape(0), (PartialShape{any, any, any}));
    // No axes input and unknown sizes: every axis is a target.
    op::v11::Interpolate all(param(element::f32, {2, 3, 4}), param(element::i64, {3}), a);
    EXPECT_EQ(all.get_output_partial_shape(0), (PartialShape{any, any, any}));
}

TEST(Interpolate, NearestModes) {
    // Upsampling [0, 1, 2, 3] by 1.5 with asymmetric coordinates: 0, 2/3, 4/3, 2, 8/3, 10/3.
    const auto data = test::tensor(element::f32, {4}, {0, 1, 2, 3});
    // Runs a v11 node whose scales are a constant, and also passes the same scale as the second
    // runtime tensor.
    const auto nearest = [&](Nearest mode, Transform transform, const std::vector<float>& scale) {
        Attrs a = attrs(Calc::SCALES);
        a.nearest_mode = mode;
        a.coordinate_transformation_mode = transform;
        op::v11::Interpolate node(param(element::f32, {4}), f32s(scale), a);
        return test::values(test::run(node, {data, test::tensor(element::f32, {1}, {scale[0]})})[0]);
    };
    EXPECT_EQ(nearest(Nearest::FLOOR, Transform::ASYMMETRIC, {1.5f}), (std::vector<double>{0, 0, 1, 2, 2, 3}));
    // CEIL turns 8/3 into 3 and 10/3 into 4, which is clamped to the last index 3.
    EXPECT_EQ(nearest(Nearest::CEIL, Transform::ASYMMETRIC, {1.5f}), (std::vector<double>{0, 1, 2, 2, 3, 3}));
    EXPECT_EQ(nearest(Nearest::SIMPLE, Transform::ASYMMETRIC, {1.5f}), (std::vector<double>{0, 0, 1, 2, 2, 3}));
    // Downsampling by 0.5: coordinates 0 and 2 under asymmetric, 0.5 and 2.5 under half_pixel.
    EXPECT_EQ(nearest(Nearest::SIMPLE, Transform::ASYMMETRIC, {0.5f}), (std::vector<double>{0, 2}));
    // Half_pixel places output i at 2i + 0.5; prefer floor rounds the ties 0.5 and 2.5 down to 0
    // and 2, prefer ceil up to 1 and 3.
    EXPECT_EQ(nearest(Nearest::ROUND_PREFER_FLOOR, Transform::HALF_PIXEL, {0.5f}), (std::vector<double>{0, 2}));
    EXPECT_EQ(nearest(Nearest::ROUND_PREFER_CEIL, Transform::HALF_PIXEL, {0.5f}), (std::vector<double>{1, 3}));
}

TEST(Interpolate, LinearAlignCornersAndIntegers) {
    Attrs a = attrs(Calc::SIZES);
    a.mode = Mode::LINEAR_ONNX;
    a.coordinate_transformation_mode = Transform::ALIGN_CORNERS;
    // With align corners the ends of the 5 outputs fall on the ends of the 3 inputs; the output
    // stays u8, so fractional means must be rounded.
    op::v11::Interpolate node(param(element::u8, {1, 3}), i64s({5}), i64s({1}), a);
    // [0, 10, 255] sampled at 0, 0.5, 1, 1.5, 2: 5 and 132.5 round to even.
    const auto out = test::run(node, {test::tensor(element::u8, {1, 3}, {0, 10, 255}), test::tensor(element::i64, {1}, {5}),
                                      test::tensor(element::i64, {1}, {1})})[0];
    EXPECT_EQ(out.get_element_type(), element::u8);
    EXPECT_EQ(test::values(out), (std::vector<double>{0, 5, 10, 132, 255}));
}

TEST(Interpolate, Attributes) {
    Attrs a = attrs(Calc::SCALES, {0, 1}, {1, 0});
    a.mode = Mode::BICUBIC_PILLOW;
    a.nearest_mode = Nearest::SIMPLE;
    a.coordinate_transformation_mode = Transform::TF_HALF_PIXEL_FOR_NN;
    a.antialias = true;
    op::v11::Interpolate node(param(element::f32, {2, 2}), f32s({2, 2}), a);
    // Enumerations and booleans are listed with their values, vector and float attributes by name
    // only.
    EXPECT_EQ(test::attribute_names(node),
              (std::vector<std::string>{"mode=bicubic_pillow", "shape_calculation_mode=scales",
                                        "coordinate_transformation_mode=tf_half_pixel_for_nn", "nearest_mode=simple",
                                        "antialias=true", "pads_begin", "pads_end", "cube_coeff", "outside_taps=auto",
                                        "keep_aspect_ratio_policy=stretch", "extrapolation_value"}));
    // The static type info of v4 and the instance info of v11 report their opsets.
    EXPECT_EQ(op::v4::Interpolate::get_type_info_static().version_id, std::string("opset4"));
    EXPECT_EQ(node.get_type_info().version_id, std::string("opset11"));
}

}  // namespace
