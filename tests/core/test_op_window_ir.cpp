/*
 * Builds one node for each of several convolution, pooling, ROI, interpolation, Col2Im, MatMul and
 * colour-conversion operations, mostly with non-default attributes. Each node is wrapped in a
 * Model over its Parameter inputs, and constants such as scales, axes, output shape and ROI boxes
 * stay in the graph. The model goes through test::round_trip, and the restored node of the same
 * type is found and compared on attribute values and output shapes. Both models are then evaluated
 * on the same random inputs and must give identical numbers.
 */
#include <gtest/gtest.h>

#include <random>

#include "quorvix/core/model.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/col2im.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/i420_to_bgr.hpp"
#include "quorvix/op/interpolate.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/nv12_to_rgb.hpp"
#include "quorvix/op/psroi_pooling.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/roi_pooling.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::param;
using op::PadType;
using op::RoundingType;

namespace {

// A model of one operation over Parameters; constants among the inputs stay constants.
struct Case {
    // Label used in the scoped trace and to pick out the two operations expected to have no
    // attributes.
    std::string name;
    // The operation under test, already wired to its Parameter and Constant inputs.
    std::shared_ptr<Node> node;
};

std::vector<Case> cases() {
    using Interp = op::util::InterpolateBase;
    // Every field of interp is set, so a field dropped on the way through the files shows up as an
    // attribute mismatch. The same attrs, scales and axes feed both Interpolate versions.
    Interp::InterpolateAttrs interp;
    interp.mode = Interp::InterpolateMode::CUBIC;
    interp.shape_calculation_mode = Interp::ShapeCalcMode::SCALES;
    interp.coordinate_transformation_mode = Interp::CoordinateTransformMode::ALIGN_CORNERS;
    interp.nearest_mode = Interp::NearestMode::CEIL;
    interp.antialias = true;
    interp.cube_coeff = -0.5;
    // One pad value per axis of the 4-D inputs, padding begin on axis 2 and end on axis 3.
    interp.pads_begin = {0, 0, 1, 0};
    interp.pads_end = {0, 0, 0, 2};
    // Scales 0.5 and 1.5 apply to axes 2 and 3.
    const auto scales = op::v0::Constant::create(element::f32, Shape{2}, std::vector<float>{0.5f, 1.5f});
    const auto axes = op::v0::Constant::create(element::i64, Shape{2}, std::vector<int64_t>{2, 3});
    // Explicit spatial output shape {9, 8} used as the third input of ConvolutionBackpropData.
    const auto out_shape = op::v0::Constant::create(element::i64, Shape{2}, std::vector<int64_t>{9, 8});
    return {
        {"MatMul", std::make_shared<op::v0::MatMul>(param(element::f32, {2, 3, 4}), param(element::f32, {5, 4}), false,
                                                    true)},
        {"Convolution", std::make_shared<op::v1::Convolution>(param(element::f32, {1, 2, 7, 6}),
                                                              param(element::f32, {3, 2, 3, 2}), Strides{2, 1},
                                                              CoordinateDiff{1, -1}, CoordinateDiff{0, 2}, Strides{1, 2})},
        {"GroupConvolution", std::make_shared<op::v1::GroupConvolution>(
                                 param(element::f32, {1, 4, 6, 6}), param(element::f32, {2, 3, 2, 3, 3}), Strides{1, 2},
                                 CoordinateDiff{}, CoordinateDiff{}, Strides{}, PadType::SAME_LOWER)},
        {"ConvolutionBackpropData", std::make_shared<op::v1::ConvolutionBackpropData>(
                                        param(element::f32, {1, 2, 4, 3}), param(element::f32, {2, 3, 3, 3}), out_shape,
                                        Strides{2, 2}, CoordinateDiff{1, 1}, CoordinateDiff{1, 1}, Strides{1, 1},
                                        PadType::SAME_UPPER, CoordinateDiff{1, 0})},
        {"MaxPool8", std::make_shared<op::v8::MaxPool>(param(element::f32, {1, 2, 7, 7}), Strides{2, 2}, Strides{1, 2},
                                                       Shape{1, 0}, Shape{0, 1}, Shape{3, 2}, RoundingType::CEIL,
                                                       PadType::EXPLICIT, element::i32, 1)},
        {"MaxPool1", std::make_shared<op::v1::MaxPool>(param(element::f32, {1, 2, 7}), Strides{2}, Shape{0}, Shape{0},
                                                       Shape{3}, RoundingType::FLOOR, PadType::SAME_UPPER)},
        {"AvgPool", std::make_shared<op::v1::AvgPool>(param(element::f32, {1, 2, 7, 7}), Strides{2, 2}, Shape{1, 1},
                                                      Shape{1, 1}, Shape{3, 3}, true, RoundingType::CEIL)},
        {"Col2Im", std::make_shared<op::v15::Col2Im>(param(element::f32, {1, 8, 9}),
                                                     op::v0::Constant::create(element::i64, Shape{2}, std::vector<int64_t>{4, 5}),
                                                     op::v0::Constant::create(element::i64, Shape{2}, std::vector<int64_t>{2, 2}),
                                                     Strides{1, 2}, Strides{}, Shape{}, Shape{0, 1})},
        {"AvgPool16", std::make_shared<op::v16::AvgPool>(param(element::f32, {1, 2, 9, 8}), Strides{2, 1}, Strides{2, 3},
                                                         Shape{1, 0}, Shape{0, 2}, Shape{3, 2}, false,
                                                         RoundingType::CEIL_TORCH)},
        {"ROIPooling", std::make_shared<op::v0::ROIPooling>(param(element::f32, {1, 2, 8, 8}),
                                                            op::v0::Constant::create(element::f32, Shape{1, 5},
                                                                                     std::vector<float>{0, 1, 1, 6, 5}),
                                                            Shape{3, 2}, 0.5f, "max")},
        {"PSROIPooling", std::make_shared<op::v0::PSROIPooling>(param(element::f32, {1, 12, 8, 8}),
                                                                op::v0::Constant::create(element::f32, Shape{1, 5},
                                                                                         std::vector<float>{0, 1, 1, 6, 5}),
                                                                2, 2, 1.0f, 2, 3, "bilinear")},
        {"Interpolate11", std::make_shared<op::v11::Interpolate>(param(element::f32, {1, 2, 5, 6}), scales, axes, interp)},
        {"Interpolate4", std::make_shared<op::v4::Interpolate>(param(element::f32, {1, 2, 5, 6}),
                                                               op::v0::Constant::create(element::i64, Shape{2},
                                                                                        std::vector<int64_t>{3, 9}),
                                                               scales, axes, interp)},
        {"NV12toRGB", std::make_shared<op::v8::NV12toRGB>(param(element::u8, {1, 6, 4, 1}))},
        {"I420toBGR", std::make_shared<op::v8::I420toBGR>(param(element::f32, {1, 4, 4, 1}), param(element::f32, {1, 2, 2, 1}),
                                                          param(element::f32, {1, 2, 2, 1}))},
    };
}

// Every operation comes back from the IR files with its type, version and attributes, and
// computes the same numbers.
TEST(WindowOperations, RoundTripThroughIRFiles) {
    // A fixed seed makes the inputs repeat between runs. Integers 0 to 255 are exact in f32 and
    // fit u8, the NV12toRGB input type.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> dist(0, 255);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        ParameterVector params;
        // Only Parameter inputs become model parameters, so Constant inputs remain in both graphs.
        for (const auto& input : c.node->input_values())
            if (auto p = as_type_ptr<op::v0::Parameter>(input.get_node_shared_ptr()))
                params.push_back(p);
        // The model keeps all the node's outputs, so MaxPool v8's second output, with index type
        // i32, is compared too.
        Model model(c.node->outputs(), params);
        const auto restored = test::round_trip(model);
        std::shared_ptr<Node> copy;
        // The copy is the last node in the restored order whose type info equals the original's.
        for (const auto& node : restored->get_ordered_ops())
            if (node->get_type_info() == c.node->get_type_info())
                copy = node;
        ASSERT_TRUE(copy);
        const auto attributes = test::attribute_values(*c.node);
        EXPECT_EQ(test::attribute_values(*copy), attributes);
        // Only the two colour conversions may report no attributes. Every other case must report
        // some, so an empty map from the visitor cannot pass unnoticed.
        EXPECT_EQ(attributes.empty(), c.name == "NV12toRGB" || c.name == "I420toBGR");
        for (size_t i = 0; i < c.node->get_output_size(); ++i)
            EXPECT_EQ(copy->get_output_partial_shape(i), c.node->get_output_partial_shape(i));

        TensorVector inputs;
        for (const auto& p : params) {
            // One random value per element of the parameter's static shape, since every parameter
            // here has a static shape.
            std::vector<double> values(shape_size(p->get_shape()));
            for (auto& v : values)
                v = dist(rng);
            inputs.push_back(test::tensor(p->get_element_type(), p->get_shape(), values));
        }
        TensorVector before, after;
        // Both models run on the same inputs, and their results are compared exactly, not within a
        // tolerance.
        model.evaluate(before, inputs);
        restored->evaluate(after, inputs);
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(test::values(before[i]), test::values(after[i]));
    }
}

}  // namespace
