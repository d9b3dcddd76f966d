/*
 * Checks shape inference, input validation, evaluation and IR round trips for NonMaxSuppression,
 * ROIAlign and GridSample (v9), and for Interpolate (v11, plus one v4 check). Shape tests build
 * nodes over `param` inputs and compare their output partial shapes. Refusal tests build nodes
 * inside lambdas and look for a phrase in the thrown qx::Exception message. Evaluation tests feed
 * tensors to test::run and read the results with test::values. The IR test writes a one-node Model
 * to XML and binary streams, reads it back with read_ir, and compares the restored node with the
 * original.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/op/grid_sample.hpp"
#include "quorvix/op/interpolate.hpp"
#include "quorvix/op/non_max_suppression.hpp"
#include "quorvix/op/roi_align.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::param;
using NMS = op::v9::NonMaxSuppression;
using ROIAlign = op::v9::ROIAlign;
using GridSample = op::v9::GridSample;
using Interp = op::util::InterpolateBase;

namespace {

// Rank-0 i64 constant, used here as the NMS max-boxes input.
std::shared_ptr<Node> i64_scalar(int64_t value) {
    return op::v0::Constant::create(element::i64, Shape{}, std::vector<int64_t>{value});
}

// Rank-0 f32 constant, used for the NMS threshold inputs.
std::shared_ptr<Node> f32_scalar(float value) {
    return op::v0::Constant::create(element::f32, Shape{}, std::vector<float>{value});
}

// Gathers the three GridSample attributes so each test sets them in one call.
GridSample::Attributes grid_attrs(GridSample::InterpolationMode mode, GridSample::PaddingMode padding, bool align) {
    GridSample::Attributes attrs;
    attrs.mode = mode;
    attrs.padding_mode = padding;
    attrs.align_corners = align;
    return attrs;
}

TEST(DetectionShapes, NonMaxSuppressionBoundsTheSelection) {
    struct Case {
        PartialShape boxes, scores;
        std::shared_ptr<Node> max_boxes;  // none: not given
        PartialShape selected;
    };
    // The upper bound on selected rows is batches × classes × min(max boxes, boxes):
    // 2×3×min(4,6)=24 and 2×3×min(100,6)=36. With no max-boxes input the bound is 0. A batch of up
    // to 4 with up to 10 boxes gives 4×3×10=120. An unknown box count or boxes rank leaves the row
    // count dynamic.
    const std::vector<Case> cases{
        {{2, 6, 4}, {2, 3, 6}, i64_scalar(4), {Dimension(0, 24), 3}},
        {{2, 6, 4}, {2, 3, 6}, i64_scalar(100), {Dimension(0, 36), 3}},
        {{2, 6, 4}, {2, 3, 6}, nullptr, {Dimension(0, 0), 3}},
        {{Dimension(1, 4), -1, 4}, {-1, 3, Dimension(0, 10)}, i64_scalar(100), {Dimension(0, 120), 3}},
        {{-1, -1, 4}, {-1, 3, -1}, i64_scalar(5), {Dimension::dynamic(), 3}},
        {PartialShape::dynamic(), {1, 1, 5}, i64_scalar(5), {Dimension::dynamic(), 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.boxes.to_string() + " " + c.scores.to_string());
        OutputVector inputs{param(element::f32, c.boxes), param(element::f32, c.scores)};
        // The max-boxes input is appended only when a case gives one, so the node sees either two
        // or three inputs.
        if (c.max_boxes)
            inputs.push_back(c.max_boxes);
        // The CORNER encoding, the false flag and i32 stay fixed across cases; i32 becomes the
        // index type checked below.
        const auto nms = std::make_shared<NMS>(inputs, NMS::BoxEncodingType::CORNER, false, element::i32);
        EXPECT_EQ(nms->get_output_partial_shape(0), c.selected);
        EXPECT_EQ(nms->get_output_element_type(0), element::i32);
        // Selected scores share the row shape of the indices but stay f32 whatever index type is
        // chosen. Output 2 holds a single count.
        EXPECT_EQ(nms->get_output_partial_shape(1), c.selected);
        EXPECT_EQ(nms->get_output_element_type(1), element::f32);
        EXPECT_EQ(nms->get_output_partial_shape(2), PartialShape{1});
    }
}

TEST(DetectionShapes, RegionAndGridOutputs) {
    // The ROI count is dynamic, so the 5 rows come from the batch-indices length. Channels 8 come
    // from the data, and 3 and 4 become the pooled height and width. The data's unknown height has
    // no effect on the output.
    const auto roi = std::make_shared<ROIAlign>(param(element::f32, {2, 8, -1, 10}), param(element::f32, {-1, 4}),
                                                param(element::i32, {5}), 3, 4, 0, 0.5f, ROIAlign::PoolingMode::AVG);
    EXPECT_EQ(roi->get_output_partial_shape(0), (PartialShape{5, 8, 3, 4}));
    const auto attrs = grid_attrs(GridSample::InterpolationMode::BICUBIC, GridSample::PaddingMode::BORDER, true);
    // Batch 2 comes from the grid, merged with the data's dynamic batch, and channels 3 come from
    // the data. The spatial dims come from the grid's middle axes, and its last axis (2) is not
    // copied.
    const auto grid2 = std::make_shared<GridSample>(param(element::f32, {-1, 3, 10, 10}),
                                                    param(element::f32, {2, Dimension(1, 8), 7, 2}), attrs);
    EXPECT_EQ(grid2->get_output_partial_shape(0), (PartialShape{2, 3, Dimension(1, 8), 7}));
    // With 5-D data and a grid of unknown rank, the output keeps the data's batch and channels.
    // Its three spatial dims stay dynamic, and its element type follows the data.
    const auto grid3 = std::make_shared<GridSample>(param(element::f16, {1, 2, 4, 4, 4}),
                                                    param(element::f16, PartialShape::dynamic()), attrs);
    EXPECT_EQ(grid3->get_output_partial_shape(0), (PartialShape{1, 2, -1, -1, -1}));
    EXPECT_EQ(grid3->get_output_element_type(0), element::f16);
}

TEST(DetectionShapes, BadInputsAndAttributesAreRefused) {
    const auto f32 = [](const PartialShape& shape) { return param(element::f32, shape); };
    const auto avg = ROIAlign::PoolingMode::AVG;
    const auto linear = grid_attrs(GridSample::InterpolationMode::BILINEAR, GridSample::PaddingMode::ZEROS, false);
    // Cases in order: boxes with 3 coordinates, box counts 5 vs 6, an f32 max-boxes input, a
    // {2}-shaped threshold, an f32 output type, a zero pooled height, a zero spatial scale, 2
    // batch indices for 3 ROIs, ROIs 5 wide, a grid whose last axis is 3, rank-3 inputs, and a
    // rank-4 data with a rank-5 grid.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"4 coordinates",
         [&] { NMS({f32({1, 5, 3}), f32({1, 1, 5})}); }},
        {"disagree",
         [&] { NMS({f32({1, 5, 4}), f32({1, 1, 6})}); }},
        {"must be an integer",
         [&] { NMS({f32({1, 5, 4}), f32({1, 1, 5}), f32({})}); }},
        {"must be a scalar",
         [&] { NMS({f32({1, 5, 4}), f32({1, 1, 5}), i64_scalar(1), f32({2})}); }},
        {"output_type",
         [&] { NMS({f32({1, 5, 4}), f32({1, 1, 5})}, NMS::BoxEncodingType::CORNER, false, element::f32); }},
        {"pooled_h and pooled_w",
         [&] { ROIAlign(f32({1, 2, 5, 5}), f32({3, 4}), param(element::i64, {3}), 0, 2, 0, 1.f, avg); }},
        {"spatial_scale",
         [&] { ROIAlign(f32({1, 2, 5, 5}), f32({3, 4}), param(element::i64, {3}), 2, 2, 0, 0.f, avg); }},
        {"batch indices",
         [&] { ROIAlign(f32({1, 2, 5, 5}), f32({3, 4}), param(element::i64, {2}), 2, 2, 0, 1.f, avg); }},
        {"shape [R, 4]",
         [&] { ROIAlign(f32({1, 2, 5, 5}), f32({3, 5}), param(element::i64, {3}), 2, 2, 0, 1.f, avg); }},
        {"last axis must have length 2",
         [&] { GridSample(f32({1, 2, 5, 5}), f32({1, 3, 3, 3}), linear); }},
        {"rank 4 or 5",
         [&] { GridSample(f32({1, 2, 5}), f32({1, 3, 1}), linear); }},
        {"same rank",
         [&] { GridSample(f32({1, 2, 5, 5}), f32({1, 3, 3, 3, 2}), linear); }},
    };
    for (const auto& [text, make] : cases) {
        SCOPED_TRACE(text);
        // A build that returns normally counts as a failure. An exception of any other type is not
        // caught here and fails the test through gtest.
        try {
            make();
            ADD_FAILURE() << "no error";
        } catch (const qx::Exception& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

// The feature maps hold batch 1, so index 1 (past the end) and index -1 must both fail. Because
// the indices are a parameter, this can only be found at evaluation.
TEST(DetectionEvaluate, RegionOutsideTheBatchFails) {
    const auto roi = std::make_shared<ROIAlign>(param(element::f32, {1, 1, 4, 4}), param(element::f32, {1, 4}),
                                                param(element::i64, {1}), 2, 2, 0, 1.f, ROIAlign::PoolingMode::AVG);
    const auto maps = test::tensor(element::f32, {1, 1, 4, 4}, std::vector<double>(16, 1.0));
    const auto rois = test::tensor(element::f32, {1, 4}, {0, 0, 2, 2});
    for (const double index : {1.0, -1.0})
        EXPECT_THROW(test::run(*roi, {maps, rois, test::tensor(element::i64, {1}, {index})}), qx::Exception);
}

TEST(DetectionEvaluate, SelectionsSortedAcrossClassesWhenAsked) {
    // Two classes over three boxes: box 0 and 1 overlap; class 1 scores higher.
    const auto boxes = test::tensor(element::f32, {1, 3, 4}, {0, 0, 1, 1, 0, 0.1, 1, 1.1, 5, 5, 6, 6});
    // The IoU of boxes 0 and 1 is 0.9/1.1 ≈ 0.82 > 0.5, so class 0 drops box 1. In class 1, box
    // 1's 0.1 is already below the 0.2 score threshold. The survivors are class 0 boxes 0 (0.9)
    // and 2 (0.3), and class 1 boxes 0 (0.95) and 2 (0.7).
    const auto scores = test::tensor(element::f32, {1, 2, 3}, {0.9, 0.8, 0.3, 0.95, 0.1, 0.7});
    const auto nms = std::make_shared<NMS>(OutputVector{param(element::f32, {1, 3, 4}), param(element::f32, {1, 2, 3}),
                                                        i64_scalar(3), f32_scalar(0.5f), f32_scalar(0.2f)},
                                           NMS::BoxEncodingType::CORNER, true, element::i64);
    // Tensors are passed for the constant inputs as well, carrying the same values.
    const auto out = test::run(*nms, {boxes, scores, test::tensor(element::i64, {}, {3}),
                                      test::tensor(element::f32, {}, {0.5}), test::tensor(element::f32, {}, {0.2})});
    // The (batch, class, box) triplets follow the scores 0.95, 0.9, 0.7, 0.3 across both classes
    // rather than grouped by class. The per-class limit of 3 never applies, since each class keeps
    // two.
    EXPECT_EQ(test::values(out[0]), (std::vector<double>{0, 1, 0, 0, 0, 0, 0, 1, 2, 0, 0, 2}));
    // At evaluation, the output is sized to the 4 actual selections rather than to the static
    // upper bound.
    EXPECT_EQ(out[1].get_shape(), (Shape{4, 3}));
    EXPECT_EQ(test::values(out[2]), std::vector<double>{4});
}

// 1-D i64 constant whose length is the number of values, used for sizes and axes.
std::shared_ptr<Node> i64s(const std::vector<int64_t>& values) {
    return op::v0::Constant::create(element::i64, Shape{values.size()}, values);
}

// Linear crop-and-resize attributes. Sample points that fall outside the input read the
// extrapolation value 9.
Interp::InterpolateAttrs crop_attrs() {
    Interp::InterpolateAttrs attrs;
    attrs.mode = Interp::InterpolateMode::LINEAR_ONNX;
    attrs.coordinate_transformation_mode = Interp::CoordinateTransformMode::TF_CROP_AND_RESIZE;
    attrs.extrapolation_value = 9;
    return attrs;
}

TEST(InterpolateShapes, KeepAspectRatioScalesEveryListedAxisAlike) {
    using Policy = Interp::AspectRatioPolicy;
    struct Case {
        Policy policy;
        PartialShape data, out;
    };
    // sizes {10, 60} for lengths {20, 30}: ratios 0.5 and 2.
    const std::vector<Case> cases{
        {Policy::NOT_LARGER, {-1, 3, 20, 30}, {-1, 3, 10, 15}},
        {Policy::NOT_SMALLER, {-1, 3, 20, 30}, {-1, 3, 40, 60}},
        {Policy::STRETCH, {-1, 3, 20, 30}, {-1, 3, 10, 60}},
        {Policy::NOT_LARGER, {1, 3, -1, 30}, {1, 3, -1, -1}},
    };
    // NOT_LARGER applies the smaller ratio 0.5 to both axes (20→10, 30→15), and NOT_SMALLER
    // applies 2 (40, 60). STRETCH gives each axis its own size. If one listed length is unknown,
    // the common scale is unknown, so both listed axes become dynamic while unlisted axes pass
    // through.
    for (const auto& c : cases) {
        Interp::InterpolateAttrs attrs;
        attrs.keep_aspect_ratio_policy = c.policy;
        const op::v11::Interpolate node(param(element::f32, c.data), i64s({10, 60}), i64s({2, 3}), attrs);
        EXPECT_EQ(node.get_output_partial_shape(0), c.out) << as_string(c.policy);
    }
}

TEST(InterpolateShapes, CropNeedsItsRoi) {
    const auto data = param(element::f32, {4});
    const auto roi = param(element::f32, {2});
    // Crop mode with no ROI input is refused at construction.
    EXPECT_THROW(op::v11::Interpolate(data, i64s({3}), i64s({0}), crop_attrs()), qx::Exception);
    Interp::InterpolateAttrs plain;
    // An ROI input with a non-crop mode is refused as well.
    EXPECT_THROW(op::v11::Interpolate(data, i64s({3}), i64s({0}), roi, plain), qx::Exception);
    // The v4 form built with the crop attributes and these four inputs is refused too.
    EXPECT_THROW(op::v4::Interpolate(data, i64s({3}), param(element::f32, {1}), i64s({0}), crop_attrs()),
                 qx::Exception);
    const op::v11::Interpolate node(data, i64s({3}), i64s({0}), roi, crop_attrs());
    const auto values = test::tensor(element::f32, {4}, {0, 1, 2, 3});
    const auto sizes = test::tensor(element::i64, {1}, {3});
    const auto axes = test::tensor(element::i64, {1}, {0});
    // Positions -1.5 (outside: the extrapolation value), 0.75 and 3.
    const auto out = test::run(node, {values, sizes, axes, test::tensor(element::f32, {2}, {-0.5, 1})});
    // With n=4 and 3 outputs, position = start·(n−1) + i·(end−start)·(n−1)/2 = −1.5 + 2.25·i.
    // Since each value equals its index, linear sampling returns 0.75 and 3 directly, and −1.5
    // falls outside, giving 9.
    EXPECT_EQ(test::values(out[0]), (std::vector<double>{9, 0.75, 3}));
    // A 3-value ROI for a single axis passes construction but fails at evaluation.
    EXPECT_THROW(test::run(node, {values, sizes, axes, test::tensor(element::f32, {3}, {0, 1, 1})}), qx::Exception);
}

// Serializes the model into separate XML and weight streams, then rebuilds it from the XML text
// plus the weight bytes.
std::shared_ptr<Model> round_trip(const Model& model) {
    std::ostringstream xml, bin;
    serialize(model, xml, bin);
    const std::string bytes = bin.str();
    // The weights tensor gets one u8 element per serialized byte, so read_ir sees exactly the
    // written blob.
    Tensor weights(element::u8, Shape{bytes.size()});
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(weights.data()));
    return read_ir(xml.str(), weights);
}

TEST(DetectionIR, RoundTripKeepsAttributesAndShapes) {
    const std::vector<std::shared_ptr<Node>> nodes{
        std::make_shared<NMS>(OutputVector{param(element::f32, {1, 6, 4}), param(element::f32, {1, 2, 6}),
                                           i64_scalar(2), f32_scalar(0.4f)},
                              NMS::BoxEncodingType::CENTER, false, element::i32),
        std::make_shared<ROIAlign>(param(element::f32, {1, 2, 8, 8}), param(element::f32, {3, 4}),
                                   param(element::i32, {3}), 2, 3, 2, 0.25f, ROIAlign::PoolingMode::MAX,
                                   ROIAlign::AlignedMode::HALF_PIXEL),
        std::make_shared<GridSample>(param(element::f32, {1, 2, 4, 5}), param(element::f32, {1, 3, 3, 2}),
                                     grid_attrs(GridSample::InterpolationMode::NEAREST,
                                                GridSample::PaddingMode::REFLECTION, true)),
        [] {
            // Starts from the crop attributes so the ROI input is accepted, then changes mode,
            // outside taps and aspect policy. This way those settings also go through the round
            // trip. The 4-value ROI covers the two axes {2, 3}.
            auto attrs = crop_attrs();
            attrs.mode = Interp::InterpolateMode::CUBIC;
            attrs.outside_taps = Interp::OutsideTaps::EXCLUDE;
            attrs.keep_aspect_ratio_policy = Interp::AspectRatioPolicy::NOT_SMALLER;
            return std::make_shared<op::v11::Interpolate>(param(element::f32, {1, 2, 5, 6}), i64s({7, 8}),
                                                          i64s({2, 3}), param(element::f32, {4}), attrs);
        }(),
    };
    for (const auto& node : nodes) {
        SCOPED_TRACE(node->get_type_name());
        ParameterVector params;
        // Only Parameter inputs become model parameters. Constant inputs stay in the graph and are
        // serialized with it.
        for (const auto& input : node->input_values())
            if (auto p = as_type_ptr<op::v0::Parameter>(input.get_node_shared_ptr()))
                params.push_back(p);
        const auto restored = round_trip(Model(node->outputs(), params));
        std::shared_ptr<Node> copy;
        // The copy is matched by type info. Each model holds one node of the tested type, so at
        // most one op matches.
        for (const auto& op : restored->get_ordered_ops())
            if (op->get_type_info() == node->get_type_info())
                copy = op;
        // ASSERT returns from the whole test, so a missing copy also skips every remaining node.
        ASSERT_TRUE(copy);
        EXPECT_EQ(test::attribute_values(*copy), test::attribute_values(*node));
        for (size_t i = 0; i < node->get_output_size(); ++i) {
            EXPECT_EQ(copy->get_output_partial_shape(i), node->get_output_partial_shape(i));
            EXPECT_EQ(copy->get_output_element_type(i), node->get_output_element_type(i));
        }
    }
}

}  // namespace
