// Translators of detection and sampling operators: NonMaxSuppression, RoiAlign, GridSample,
// AffineGrid and Upsample.
#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/grid_sample.hpp"
#include "quorvix/op/interpolate.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/non_max_suppression.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/roi_align.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

// Only output 0, the selected indices, is returned, and it is built as i64. A center_point_box of
// 1 picks the CENTER box encoding and 0 picks CORNER; any other value stops the conversion.
OutputVector non_max_suppression(const NodeContext& ctx) {
    const auto center = ctx.get_int("center_point_box", 0);
    FRONT_END_OP_CONVERSION_CHECK(center == 0 || center == 1, ctx.where(), ": center_point_box must be 0 or 1, not ",
                                  center);
    OutputVector inputs{ctx.input(0), ctx.input(1)};
    // Inputs omitted before a given one take their defaults: no boxes, and a threshold of 0.
    const auto defaults = std::vector<Output<Node>>{i64_scalar(0), scalar_like(ctx.input(1), 0.0)};
    // `last` is the highest optional input (2 to 4) that is present. Inputs after it are left off,
    // and gaps before it are filled from `defaults`. For example, if only input 4 is given, inputs
    // 2 and 3 get i64 0 and a 0 shaped like the scores.
    size_t last = 1;
    for (size_t i = 2; i < 5; ++i)
        if (ctx.has_input(i))
            last = i;
    for (size_t i = 2; i <= last; ++i)
        inputs.push_back(ctx.has_input(i) ? ctx.input(i) : defaults[i == 2 ? 0 : 1]);
    using Encoding = op::v9::NonMaxSuppression::BoxEncodingType;
    // The op gets two or three to five inputs, matching `last`. The `false` argument is passed to
    // the op's constructor as it stands.
    const auto nms = std::make_shared<op::v9::NonMaxSuppression>(inputs, center ? Encoding::CENTER : Encoding::CORNER,
                                                                 false, element::i64);
    return {nms->output(0)};
}

// `default_transform` is the coordinate_transformation_mode of a node that gives none.
OutputVector roi_align(const NodeContext& ctx, const std::string& default_transform) {
    using Op = op::v9::ROIAlign;
    // Any mode other than avg or max is rejected here, so the pooling choice below only has to
    // tell max from everything else.
    const auto mode = ctx.get_string("mode", "avg");
    FRONT_END_OP_CONVERSION_CHECK(mode == "avg" || mode == "max", ctx.where(), ": mode '", mode, "' is not supported");
    const auto transform = ctx.get_string("coordinate_transformation_mode", default_transform);
    FRONT_END_OP_CONVERSION_CHECK(transform == "half_pixel" || transform == "output_half_pixel", ctx.where(),
                                  ": coordinate_transformation_mode '", transform, "' is not supported");
    // Both lengths default to 1. They are checked against INT32_MAX because they are narrowed to
    // int when the op is built, and a larger value would wrap.
    const auto height = ctx.get_int("output_height", 1), width = ctx.get_int("output_width", 1);
    // A ratio of 0 is allowed and is passed through unchanged.
    const auto ratio = ctx.get_int("sampling_ratio", 0);
    FRONT_END_OP_CONVERSION_CHECK(height > 0 && width > 0 && height <= INT32_MAX && width <= INT32_MAX, ctx.where(),
                                  ": output_height and output_width must be positive");
    FRONT_END_OP_CONVERSION_CHECK(ratio >= 0 && ratio <= INT32_MAX, ctx.where(),
                                  ": sampling_ratio must not be negative");
    const auto scale = ctx.get_float("spatial_scale", 1.0f);
    FRONT_END_OP_CONVERSION_CHECK(scale > 0, ctx.where(), ": spatial_scale must be positive");
    // Inputs are the features, the rois and the batch indices, in that order. half_pixel maps to
    // HALF_PIXEL, and the only other accepted value, output_half_pixel, maps to ASYMMETRIC.
    return {std::make_shared<Op>(ctx.input(0), ctx.input(1), ctx.input(2), static_cast<int>(height),
                                 static_cast<int>(width), static_cast<int>(ratio), scale,
                                 mode == "max" ? Op::PoolingMode::MAX : Op::PoolingMode::AVG,
                                 transform == "half_pixel" ? Op::AlignedMode::HALF_PIXEL : Op::AlignedMode::ASYMMETRIC)};
}

// Before operator set 16 the corners were not shifted by half a pixel.
OutputVector roi_align_v1(const NodeContext& ctx) { return roi_align(ctx, "output_half_pixel"); }

// From operator set 16 the default is half_pixel, so an unset attribute now shifts the corners.
OutputVector roi_align_v16(const NodeContext& ctx) { return roi_align(ctx, "half_pixel"); }

// Operator set 20 renamed the modes bilinear and bicubic to linear and cubic; both names mean the same.
OutputVector grid_sample(const NodeContext& ctx) {
    using Op = op::v9::GridSample;
    Op::Attributes attrs;
    // Any nonzero value turns align_corners on.
    attrs.align_corners = ctx.get_int("align_corners", 0) != 0;
    const auto mode = ctx.get_string("mode", "linear");
    // The map is static, so it is built once and shared by every call.
    static const std::map<std::string, Op::InterpolationMode> modes{{"bilinear", Op::InterpolationMode::BILINEAR},
                                                                    {"linear", Op::InterpolationMode::BILINEAR},
                                                                    {"bicubic", Op::InterpolationMode::BICUBIC},
                                                                    {"cubic", Op::InterpolationMode::BICUBIC},
                                                                    {"nearest", Op::InterpolationMode::NEAREST}};
    // The count check comes before at(), so an unknown mode gives a conversion error and not
    // std::out_of_range.
    FRONT_END_OP_CONVERSION_CHECK(modes.count(mode), ctx.where(), ": mode '", mode, "' is not supported");
    attrs.mode = modes.at(mode);
    const auto padding = ctx.get_string("padding_mode", "zeros");
    static const std::map<std::string, Op::PaddingMode> paddings{{"zeros", Op::PaddingMode::ZEROS},
                                                                 {"border", Op::PaddingMode::BORDER},
                                                                 {"reflection", Op::PaddingMode::REFLECTION}};
    FRONT_END_OP_CONVERSION_CHECK(paddings.count(padding), ctx.where(), ": padding_mode '", padding,
                                  "' is not supported");
    attrs.padding_mode = paddings.at(padding);
    return {std::make_shared<Op>(ctx.input(0), ctx.input(1), attrs)};
}

// Element `index` of a 1-D i64 tensor as a 1-element tensor.
Output<Node> element_of(const Output<Node>& values, int64_t index) {
    // Gathering along axis 0 with a one-element index vector keeps a length-1 axis. The result has
    // shape [1], not a scalar, so it can be concatenated directly into shape vectors.
    return std::make_shared<op::v8::Gather>(values, i64_const({index}), i64_scalar(0));
}

// The normalised positions of `length` elements along an axis: from -1 to 1 through the centres
// of the corner elements (align_corners) or through their outer edges.
Output<Node> positions(const Output<Node>& length, const element::Type& type, bool align_corners) {
    // `length` has shape [1]. It is squeezed to a scalar because Range needs scalar bounds.
    const auto count = std::make_shared<op::v0::Squeeze>(length, i64_const({0}));
    const auto index = std::make_shared<op::v4::Range>(i64_scalar(0), count, i64_scalar(1), type);
    const auto real_length = std::make_shared<op::v0::Convert>(length, type);
    const auto one = op::v0::Constant::create(type, Shape{}, std::vector<double>{1.0});
    const auto two = op::v0::Constant::create(type, Shape{}, std::vector<double>{2.0});
    // For example, with L = 3 and align_corners on, the span is 2 and the positions are -1, 0, 1.
    // The Maximum keeps L = 1 from dividing by 0.
    if (align_corners) {
        // -1 + 2 i / max(L - 1, 1): a single element sits at -1.
        const auto span = std::make_shared<op::v1::Maximum>(std::make_shared<op::v1::Subtract>(real_length, one), one);
        const auto scaled = std::make_shared<op::v1::Divide>(std::make_shared<op::v1::Multiply>(index, two), span);
        return std::make_shared<op::v1::Subtract>(scaled, one);
    }
    // (2 i + 1) / L - 1
    const auto twice = std::make_shared<op::v1::Add>(std::make_shared<op::v1::Multiply>(index, two), one);
    return std::make_shared<op::v1::Subtract>(std::make_shared<op::v1::Divide>(twice, real_length), one);
}

// grid[n, ..., :] = theta[n] @ (x, y[, z], 1) over the positions of the output's spatial axes.
OutputVector affine_grid(const NodeContext& ctx) {
    const auto& theta = ctx.input(0);
    // size is converted to i64 so its entries can be gathered and concatenated with the i64
    // constants below.
    const auto size = std::make_shared<op::v0::Convert>(ctx.input(1), element::i64);
    const auto& size_shape = ctx.input(1).get_partial_shape();
    // The length of size must be known when converting, because it fixes how many spatial axes,
    // and so how many graph nodes, are built.
    FRONT_END_OP_CONVERSION_CHECK(size_shape.rank().is_static() && size_shape.rank().get_length() == 1 &&
                                      size_shape[0].is_static() &&
                                      (size_shape[0].get_length() == 4 || size_shape[0].get_length() == 5),
                                  ctx.where(), ": size must hold 4 or 5 lengths");
    // dims is 2 for a size of 4 entries (N, C, H, W) and 3 for 5 entries (N, C, D, H, W).
    const auto dims = static_cast<size_t>(size_shape[0].get_length()) - 2;
    // If theta's element type is not known, the positions are built in f32.
    const auto type = theta.get_element_type().is_dynamic() ? element::f32 : theta.get_element_type();
    const bool align = ctx.get_int("align_corners", 0) != 0;
    // Spatial axes outermost first; the grid's last axis lists them innermost first.
    Output<Node> target_shape;  // the spatial lengths, then 1
    OutputVector spatial_lengths;
    // Entries 2 onward of size are the spatial lengths, for example H and W.
    for (size_t a = 0; a < dims; ++a)
        spatial_lengths.push_back(element_of(size, static_cast<int64_t>(2 + a)));
    OutputVector shape_parts = spatial_lengths;
    shape_parts.push_back(i64_const({1}));
    // For dims = 2, target_shape is [H, W, 1]. The trailing 1 is the axis the coordinate columns
    // are concatenated along.
    target_shape = std::make_shared<op::v0::Concat>(shape_parts, 0);
    OutputVector columns;
    for (size_t k = 0; k < dims; ++k) {
        const size_t axis = dims - 1 - k;  // x first
        auto pos = positions(spatial_lengths[axis], type, align);
        // Shape [1, .., L, .., 1, 1] so that it spreads over the other axes.
        std::vector<int64_t> unsqueeze_axes;
        // Every axis from 0 to dims except `axis` is unsqueezed. For example, with dims = 2 and
        // axis = 1 (x), axes 0 and 2 turn [W] into [1, W, 1], which then broadcasts to [H, W, 1].
        for (size_t a = 0; a <= dims; ++a)
            if (a != axis)
                unsqueeze_axes.push_back(static_cast<int64_t>(a));
        const auto placed = std::make_shared<op::v0::Unsqueeze>(pos, i64_const(unsqueeze_axes));
        columns.push_back(std::make_shared<op::v3::Broadcast>(placed, target_shape));
    }
    // The column of ones is the homogeneous coordinate, so theta's last column acts as a
    // translation.
    columns.push_back(std::make_shared<op::v3::Broadcast>(op::v0::Constant::create(type, Shape{}, std::vector<double>{1.0}),
                                                          target_shape));
    // Concatenating on axis dims gives [H, W, 3] for 2-D: (x, y, 1) at each point.
    const auto base = std::make_shared<op::v0::Concat>(columns, static_cast<int64_t>(dims));
    // The points are flattened to [1, H*W, dims + 1] so that one MatMul covers them all and the
    // leading 1 broadcasts over the batch.
    const auto rows = std::make_shared<op::v1::Reshape>(base, i64_const({1, -1, static_cast<int64_t>(dims + 1)}), false);
    // theta is transposed on its last two axes. For 2-D, theta [N, 2, 3] becomes [N, 3, 2], and
    // [1, H*W, 3] times it gives [N, H*W, 2].
    const auto points = std::make_shared<op::v0::MatMul>(rows, theta, false, true);
    // The output shape is N, the spatial lengths, then dims. For 2-D that is [N, H, W, 2].
    OutputVector out_shape{element_of(size, 0)};
    out_shape.insert(out_shape.end(), spatial_lengths.begin(), spatial_lengths.end());
    out_shape.push_back(i64_const({static_cast<int64_t>(dims)}));
    return {std::make_shared<op::v1::Reshape>(points, std::make_shared<op::v0::Concat>(out_shape, 0), false)};
}

// Upsample: Resize with given scales (an attribute before operator set 9, an input from then on),
// asymmetric coordinates and nearest rounded down.
template <From Scales>
OutputVector upsample(const NodeContext& ctx) {
    using Base = op::util::InterpolateBase;
    const auto mode = ctx.get_string("mode", "nearest");
    FRONT_END_OP_CONVERSION_CHECK(mode == "nearest" || mode == "linear" || mode == "bilinear", ctx.where(),
                                  ": mode '", mode, "' is not supported");
    Base::InterpolateAttrs attrs;
    // linear and bilinear both map to LINEAR_ONNX, and only nearest maps to NEAREST.
    attrs.mode = mode == "nearest" ? Base::InterpolateMode::NEAREST : Base::InterpolateMode::LINEAR_ONNX;
    // With SCALES, the output size comes from the scales and no sizes input is given.
    attrs.shape_calculation_mode = Base::ShapeCalcMode::SCALES;
    attrs.coordinate_transformation_mode = Base::CoordinateTransformMode::ASYMMETRIC;
    attrs.nearest_mode = Base::NearestMode::FLOOR;
    Output<Node> scales;
    // The branch is chosen at compile time from the template argument, so each instantiation holds
    // only one way of getting the scales.
    if constexpr (Scales == From::attribute) {
        const auto values = ctx.get_floats("scales");
        FRONT_END_OP_CONVERSION_CHECK(!values.empty(), ctx.where(), ": the scales attribute is missing");
        // Attribute scales become an f32 constant with one entry per value read.
        scales = op::v0::Constant::create(element::f32, Shape{values.size()}, values);
    } else {
        scales = ctx.input(1);
    }
    return {std::make_shared<op::v11::Interpolate>(ctx.input(0), scales, attrs)};
}

}  // namespace

// The number after each name is the first operator set a translator serves. RoiAlign and Upsample
// have two entries each, and the entry for the later set takes over from it.
void add_detection_translators(TranslatorTable& table) {
    table.add("NonMaxSuppression", 1, non_max_suppression);
    table.add("RoiAlign", 1, roi_align_v1);
    table.add("RoiAlign", 16, roi_align_v16);
    table.add("GridSample", 1, grid_sample);
    table.add("AffineGrid", 1, affine_grid);
    table.add("Upsample", 1, upsample<From::attribute>);
    table.add("Upsample", 9, upsample<From::input>);
}

}  // namespace qx::onnx_fe
