// Translators of convolutions, pooling, normalization, dropout and resizing.
#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/batch_norm.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/floor_mod.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/interpolate.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

// The spatial attributes shared by convolutions and pooling.
struct Window {
    // Number of spatial axes; strides and dilations hold one entry per axis, and pads_begin and
    // pads_end each hold one entry per axis.
    size_t rank = 0;  // spatial dimensions
    Strides strides, dilations;
    CoordinateDiff pads_begin, pads_end;
    op::PadType auto_pad = op::PadType::EXPLICIT;
};

// Uses the length of kernel_shape when the node has it; otherwise uses the rank of the given
// tensor minus its batch and channel axes. For example, weights [O, I, 3, 3] give 2. Callers pass
// the weights, not the data, so data of unknown rank still works when the weights are ranked.
size_t spatial_rank(const NodeContext& ctx, const Output<Node>& shaped_like) {
    if (ctx.has_attr("kernel_shape"))
        return ctx.get_ints("kernel_shape").size();
    const auto rank = shaped_like.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": the number of spatial dimensions is unknown");
    return static_cast<size_t>(rank.get_length()) - 2;
}

// Defaults are stride 1, dilation 1 and zero padding on every spatial axis. The flat pads
// attribute lists all begin pads, then all end pads: for rank 2, pads {1, 2, 3, 4} give begin {1,
// 2} and end {3, 4}. A length that disagrees with the rank fails the conversion instead of
// silently misaligning axes.
Window window_of(const NodeContext& ctx, size_t rank) {
    Window w;
    w.rank = rank;
    const auto strides = ctx.get_ints("strides", std::vector<int64_t>(rank, 1));
    const auto dilations = ctx.get_ints("dilations", std::vector<int64_t>(rank, 1));
    const auto pads = ctx.get_ints("pads", std::vector<int64_t>(2 * rank, 0));
    FRONT_END_OP_CONVERSION_CHECK(strides.size() == rank && dilations.size() == rank && pads.size() == 2 * rank,
                                  ctx.where(), ": strides, dilations and pads do not match ", rank,
                                  " spatial dimensions");
    w.strides = Strides(strides.begin(), strides.end());
    w.dilations = Strides(dilations.begin(), dilations.end());
    w.pads_begin = CoordinateDiff(pads.begin(), pads.begin() + rank);
    w.pads_end = CoordinateDiff(pads.begin() + rank, pads.end());
    w.auto_pad = auto_pad_of(ctx);
    return w;
}

// The bias [C] added along the channel axis of an output of `rank` spatial dimensions.
Output<Node> add_bias(const Output<Node>& y, const Output<Node>& bias, size_t rank) {
    // Axes {0, 2, ..., rank + 1} turn the bias [C] into [1, C, 1, ...]. For rank 2 they are {0, 2,
    // 3}, so the bias becomes [1, C, 1, 1] and Add broadcasts it over [N, C, H, W].
    std::vector<int64_t> axes{0};
    for (size_t i = 0; i < rank; ++i)
        axes.push_back(static_cast<int64_t>(i) + 2);
    return std::make_shared<op::v1::Add>(y, std::make_shared<op::v0::Unsqueeze>(bias, i64_const(axes)));
}

// Weights [O, I/g, k...] as [g, O/g, I/g, k...].
Output<Node> grouped_weights(const NodeContext& ctx, const Output<Node>& w, int64_t groups) {
    const auto& shape = w.get_partial_shape();
    FRONT_END_OP_CONVERSION_CHECK(shape.is_static(), ctx.where(), ": grouped weights need a static shape");
    // For example, 8 output channels in 2 groups, with weights [8, 4, 3, 3], become [2, 4, 4, 3,
    // 3]. The division is integral, so the group count is expected to divide the output channels.
    std::vector<int64_t> target{groups, shape[0].get_length() / groups};
    for (size_t i = 1; i < shape.size(); ++i)
        target.push_back(shape[i].get_length());
    return std::make_shared<op::v1::Reshape>(w, i64_const(target), false);
}

OutputVector conv(const NodeContext& ctx) {
    const auto y = convolve(ctx, ctx.input(0), ctx.input(1));
    // The bias is optional input 2. The spatial rank comes from the weights, matching the window
    // built in convolve.
    return {ctx.has_input(2) ? add_bias(y, ctx.input(2), spatial_rank(ctx, ctx.input(1))) : y};
}

// With output_shape the pads follow from the sizes: total = stride * (in - 1) + output_padding +
// (kernel - 1) * dilation + 1 - out, split as auto_pad says; a negative total widens the output
// through output_padding instead.
void pads_for_output_shape(const NodeContext& ctx, Window& win, std::vector<int64_t>& padding) {
    const auto& x = ctx.input(0).get_partial_shape();
    const auto& w = ctx.input(1).get_partial_shape();
    FRONT_END_OP_CONVERSION_CHECK(x.is_static() && w.is_static(), ctx.where(),
                                  ": output_shape needs static input and weight shapes");
    auto out = ctx.get_ints("output_shape");
    FRONT_END_OP_CONVERSION_CHECK(out.size() >= win.rank, ctx.where(), ": output_shape has too few dimensions");
    // output_shape may also list the batch and channel sizes; only its last rank entries are the
    // spatial ones.
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(win.rank));
    for (size_t i = 0; i < win.rank; ++i) {
        const int64_t in = x[i + 2].get_length(), kernel = w[i + 2].get_length();
        // Worked example: stride 2, input length 4, output_padding 0, kernel 3, dilation 1 and
        // wanted length 8 give 2 * 3 + 0 + 2 + 1 - 8 = 1 pad in total.
        const int64_t total = static_cast<int64_t>(win.strides[i]) * (in - 1) + padding[i] +
                              (kernel - 1) * static_cast<int64_t>(win.dilations[i]) + 1 - out[i];
        if (total < 0) {
            // The output is shorter than wanted, so the shortfall is added to output_padding,
            // which is passed back through the reference. For example, a wanted length of 10 in
            // the example above gives a total of -1, so output_padding becomes 1 and no pads are
            // used.
            padding[i] -= total;
            win.pads_begin[i] = win.pads_end[i] = 0;
            continue;
        }
        const bool upper = win.auto_pad == op::PadType::SAME_UPPER;
        // With an odd total, SAME_UPPER puts the extra pad at the end and every other mode puts it
        // at the begin. A total of 1 gives begin 0 and end 1 for SAME_UPPER, and begin 1 and end 0
        // otherwise.
        win.pads_begin[i] = upper ? total / 2 : total - total / 2;
        win.pads_end[i] = total - win.pads_begin[i];
    }
    // The pads are now computed, so they must be taken as explicit; keeping SAME_* would let the
    // operation recompute them.
    win.auto_pad = op::PadType::EXPLICIT;
}

OutputVector conv_transpose(const NodeContext& ctx) {
    const auto& w = ctx.input(1);
    auto win = window_of(ctx, spatial_rank(ctx, w));
    const int64_t groups = ctx.get_int("group", 1);
    // Checked before the Split below, which needs a positive number of pieces.
    FRONT_END_OP_CONVERSION_CHECK(groups > 0, ctx.where(), ": group must be positive, got ", groups);
    // Starts from the attribute, or zeros. pads_for_output_shape may enlarge these entries.
    auto padding = ctx.get_ints("output_padding", std::vector<int64_t>(win.rank, 0));
    if (ctx.has_attr("output_shape"))
        pads_for_output_shape(ctx, win, padding);
    // Groups are independent transposed convolutions of their slices of channels.
    const auto x_groups = std::make_shared<op::v1::Split>(ctx.input(0), i64_scalar(1), groups);
    // The data is split along its channel axis 1 and the weights along axis 0, into the same
    // number of equal pieces. Piece g of each feeds the g-th transposed convolution.
    const auto w_groups = std::make_shared<op::v1::Split>(w, i64_scalar(0), groups);
    OutputVector parts;
    for (int64_t g = 0; g < groups; ++g)
        parts.push_back(std::make_shared<op::v1::ConvolutionBackpropData>(
            x_groups->output(g), w_groups->output(g), win.strides, win.pads_begin, win.pads_end, win.dilations,
            win.auto_pad, CoordinateDiff(padding.begin(), padding.end())));
    // A single group needs no Concat. Otherwise the group outputs are joined back along the
    // channel axis, in group order.
    const Output<Node> y = groups == 1 ? parts[0] : std::make_shared<op::v0::Concat>(parts, 1)->output(0);
    return {ctx.has_input(2) ? add_bias(y, ctx.input(2), win.rank) : y};
}

// Pooling operations take unsigned pad shapes, so the signed pad lists are converted.
Shape as_shape(const CoordinateDiff& values) { return Shape(values.begin(), values.end()); }

op::RoundingType rounding_of(const NodeContext& ctx) {
    // Any nonzero ceil_mode selects CEIL_TORCH rounding of the window count; zero or an absent
    // attribute selects FLOOR.
    return ctx.get_int("ceil_mode", 0) != 0 ? op::RoundingType::CEIL_TORCH : op::RoundingType::FLOOR;
}

// Row-major index i of an element of [N, C, H, W] as the column-major one of its plane:
// i - (h * W + w) + (w * H + h).
Output<Node> column_major(const Output<Node>& x, const Output<Node>& index) {
    const auto shape = std::make_shared<op::v3::ShapeOf>(x);
    const auto height = std::make_shared<op::v8::Gather>(shape, i64_scalar(2), i64_scalar(0));
    const auto width = std::make_shared<op::v8::Gather>(shape, i64_scalar(3), i64_scalar(0));
    // The index is flat over the whole tensor, so its offset within the H * W plane is taken
    // first. Example with H = 2 and W = 3: index 7 has in-plane offset 1, so h = 0 and w = 1, and
    // plane_start is 6. The result is 6 + (1 * 2 + 0) = 8.
    const auto in_plane = std::make_shared<op::v1::FloorMod>(index, std::make_shared<op::v1::Multiply>(height, width));
    const auto h = std::make_shared<op::v1::Divide>(in_plane, width);
    const auto w = std::make_shared<op::v1::FloorMod>(in_plane, width);
    const auto plane_start = std::make_shared<op::v1::Subtract>(index, in_plane);
    return std::make_shared<op::v1::Add>(
        plane_start, std::make_shared<op::v1::Add>(std::make_shared<op::v1::Multiply>(w, height), h));
}

OutputVector max_pool(const NodeContext& ctx) {
    const auto kernel = ctx.get_ints("kernel_shape");
    // storage_order matters only with two or more spatial axes; with one axis both orders give the
    // same indices.
    const bool columns = ctx.get_int("storage_order", 0) != 0 && kernel.size() > 1;
    FRONT_END_OP_CONVERSION_CHECK(!columns || kernel.size() == 2, ctx.where(),
                                  ": column-major indices are supported for two spatial axes only");
    const auto win = window_of(ctx, kernel.size());
    // The indices are requested as i64, the type column_major computes in.
    const auto pool = std::make_shared<op::v8::MaxPool>(ctx.input(0), win.strides, win.dilations, as_shape(win.pads_begin),
                                                        as_shape(win.pads_end), Shape(kernel.begin(), kernel.end()),
                                                        rounding_of(ctx), win.auto_pad, element::i64, 0);
    // The index output is always produced as the second output. Row-major indices pass through
    // unchanged.
    return {pool->output(0), columns ? column_major(ctx.input(0), pool->output(1)) : pool->output(1)};
}

OutputVector average_pool(const NodeContext& ctx) {
    const auto kernel = ctx.get_ints("kernel_shape");
    const auto win = window_of(ctx, kernel.size());
    // count_include_pad 0, the default, excludes padded positions from each window's divisor.
    const bool exclude_pad = ctx.get_int("count_include_pad", 0) == 0;
    // The v1 form below is built without dilations, so it serves only when every dilation is 1.
    // Any other dilation needs the v16 form.
    if (std::any_of(win.dilations.begin(), win.dilations.end(), [](size_t d) { return d != 1; }))
        return {std::make_shared<op::v16::AvgPool>(ctx.input(0), win.strides, win.dilations, as_shape(win.pads_begin),
                                                   as_shape(win.pads_end), Shape(kernel.begin(), kernel.end()),
                                                   exclude_pad, rounding_of(ctx), win.auto_pad)};
    return {std::make_shared<op::v1::AvgPool>(ctx.input(0), win.strides, as_shape(win.pads_begin), as_shape(win.pads_end),
                                              Shape(kernel.begin(), kernel.end()), exclude_pad, rounding_of(ctx),
                                              win.auto_pad)};
}

template <class Reduce>
OutputVector global_pool(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": the input rank is unknown");
    std::vector<int64_t> axes;
    // Reduces every axis from 2 on, keeping them as size 1. For rank 4 the axes are {2, 3}, so [N,
    // C, H, W] becomes [N, C, 1, 1].
    for (int64_t i = 2; i < rank.get_length(); ++i)
        axes.push_back(i);
    return {std::make_shared<Reduce>(x, i64_const(axes), true)};
}

// Training mode: normalised by the statistics of the batch (mean and population variance over
// every axis but the channels, in f32 for the narrower types), which also update the running ones.
OutputVector batch_norm_training(const NodeContext& ctx) {
    const auto type = ctx.input(0).get_element_type();
    // f64 is computed as is; every other element type is computed in f32 and cast back at the end.
    const auto compute = type == element::f64 ? type : element::f32;
    const auto x = as_type(ctx.input(0), compute);
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static() && rank.get_length() >= 2, ctx.where(),
                                  ": the input rank must be known and 2 or more");
    // Statistics span every axis except the channels. For rank 4 the axes are {0, 2, 3}.
    std::vector<int64_t> axes{0};
    for (int64_t i = 2; i < rank.get_length(); ++i)
        axes.push_back(i);
    const auto per_channel = [&](const Output<Node>& v) {  // [C] -> [1, C, 1, ...]
        // Casts scale and bias to the compute type and reshapes them from [C] to [1, C, 1, ...]
        // with the same axes, so they broadcast like the statistics.
        return std::make_shared<op::v0::Unsqueeze>(as_type(v, compute), i64_const(axes));
    };
    // Reduced dimensions are kept, so the mean has the shape [1, C, 1, ...] and subtracts from x
    // by broadcasting.
    const auto mean = std::make_shared<op::v1::ReduceMean>(x, i64_const(axes), true);
    const auto centered = std::make_shared<op::v1::Subtract>(x, mean);
    // This is the population variance: the mean of the squared deviations, divided by the element
    // count, not the count minus one.
    const auto variance = std::make_shared<op::v1::ReduceMean>(std::make_shared<op::v1::Multiply>(centered, centered),
                                                               i64_const(axes), true);
    const auto epsilon =
        std::make_shared<op::v0::Constant>(compute, Shape{}, std::vector<double>{ctx.get_float("epsilon", 1e-5f)});
    const auto deviation = std::make_shared<op::v0::Sqrt>(std::make_shared<op::v1::Add>(variance, epsilon));
    const auto normalized = std::make_shared<op::v1::Divide>(centered, deviation);
    const auto scaled = std::make_shared<op::v1::Multiply>(normalized, per_channel(ctx.input(1)));
    const auto y = std::make_shared<op::v1::Add>(scaled, per_channel(ctx.input(2)));
    // running = old * momentum + batch * (1 - momentum). With momentum 0.9, an old mean of 1 and a
    // batch mean of 2, the result is 0.9 + 0.2 = 1.1.
    const float momentum = ctx.get_float("momentum", 0.9f);
    const auto running = [&](size_t index, const Output<Node>& batch) {
        const auto& old = ctx.input(index);
        const auto kept = std::make_shared<op::v1::Multiply>(old, scalar_like(old, momentum));
        // The batch statistic [1, C, 1, ...] is flattened to [C] and cast to the running input's
        // type, so it adds to that input.
        const auto current = as_type(std::make_shared<op::v1::Reshape>(batch, i64_const({-1}), false),
                                     old.get_element_type());
        const auto added = std::make_shared<op::v1::Multiply>(current, scalar_like(old, 1.0 - momentum));
        return std::make_shared<op::v1::Add>(kept, added);
    };
    // Inputs 3 and 4 are the running mean and running variance. y returns in the input's original
    // element type.
    return {as_type(y, type), running(3, mean), running(4, variance)};
}

OutputVector batch_norm(const NodeContext& ctx) {
    if (ctx.get_int("training_mode", 0) != 0)
        return batch_norm_training(ctx);
    // Inference uses inputs 1 to 4 as scale, bias, mean and variance, in that order.
    return {std::make_shared<op::v5::BatchNormInference>(ctx.input(0), ctx.input(1), ctx.input(2), ctx.input(3),
                                                         ctx.input(4), ctx.get_float("epsilon", 1e-5f))};
}

// Inference: the input passes; the mask, when asked for, is all true.
OutputVector dropout(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    // A single requested output needs no mask. Otherwise a boolean true scalar is broadcast to the
    // shape of x.
    if (ctx.node().output_size() < 2)
        return {x};
    const auto yes = std::make_shared<op::v0::Constant>(element::boolean, Shape{}, std::vector<char>{1});
    return {x, std::make_shared<op::v3::Broadcast>(yes, std::make_shared<op::v3::ShapeOf>(x))};
}

using Attrs = op::v11::Interpolate::InterpolateAttrs;
using Base = op::util::InterpolateBase;

// Maps the string attributes to Interpolate settings; any unknown string fails the conversion.
// default_transform lets each Resize version choose its own default coordinate mode. ONNX linear
// maps to LINEAR_ONNX.
Attrs resize_attrs(const NodeContext& ctx, const std::string& default_transform) {
    Attrs attrs;
    const auto mode = ctx.get_string("mode", "nearest");
    FRONT_END_OP_CONVERSION_CHECK(mode == "nearest" || mode == "linear" || mode == "cubic", ctx.where(),
                                  ": mode '", mode, "' is not supported");
    attrs.mode = mode == "nearest" ? Base::InterpolateMode::NEAREST
                 : mode == "linear" ? Base::InterpolateMode::LINEAR_ONNX
                                    : Base::InterpolateMode::CUBIC;
    const auto transform = ctx.get_string("coordinate_transformation_mode", default_transform);
    // These maps are function-local statics, built on the first call and shared by every later
    // one.
    static const std::map<std::string, Base::CoordinateTransformMode> transforms{
        {"half_pixel", Base::CoordinateTransformMode::HALF_PIXEL},
        {"pytorch_half_pixel", Base::CoordinateTransformMode::PYTORCH_HALF_PIXEL},
        {"asymmetric", Base::CoordinateTransformMode::ASYMMETRIC},
        {"tf_half_pixel_for_nn", Base::CoordinateTransformMode::TF_HALF_PIXEL_FOR_NN},
        {"align_corners", Base::CoordinateTransformMode::ALIGN_CORNERS},
        {"half_pixel_symmetric", Base::CoordinateTransformMode::HALF_PIXEL_SYMMETRIC},
        {"tf_crop_and_resize", Base::CoordinateTransformMode::TF_CROP_AND_RESIZE}};
    FRONT_END_OP_CONVERSION_CHECK(transforms.count(transform), ctx.where(), ": coordinate_transformation_mode '",
                                  transform, "' is not supported");
    attrs.coordinate_transformation_mode = transforms.at(transform);
    const auto nearest = ctx.get_string("nearest_mode", "round_prefer_floor");
    static const std::map<std::string, Base::NearestMode> nearest_modes{
        {"round_prefer_floor", Base::NearestMode::ROUND_PREFER_FLOOR},
        {"round_prefer_ceil", Base::NearestMode::ROUND_PREFER_CEIL},
        {"floor", Base::NearestMode::FLOOR},
        {"ceil", Base::NearestMode::CEIL}};
    FRONT_END_OP_CONVERSION_CHECK(nearest_modes.count(nearest), ctx.where(), ": nearest_mode '", nearest, "' is not supported");
    attrs.nearest_mode = nearest_modes.at(nearest);
    // The default cubic coefficient is -0.75.
    attrs.cube_coeff = ctx.get_float("cubic_coeff_a", -0.75f);
    // Taps outside the data read the edge element unless excluded, antialiased ones included.
    attrs.outside_taps = ctx.get_int("exclude_outside", 0) ? Base::OutsideTaps::EXCLUDE : Base::OutsideTaps::EDGE;
    attrs.antialias = ctx.get_int("antialias", 0) != 0;
    const auto policy = ctx.get_string("keep_aspect_ratio_policy", "stretch");
    static const std::map<std::string, Base::AspectRatioPolicy> policies{
        {"stretch", Base::AspectRatioPolicy::STRETCH},
        {"not_larger", Base::AspectRatioPolicy::NOT_LARGER},
        {"not_smaller", Base::AspectRatioPolicy::NOT_SMALLER}};
    FRONT_END_OP_CONVERSION_CHECK(policies.count(policy), ctx.where(), ": keep_aspect_ratio_policy '", policy,
                                  "' is not supported");
    attrs.keep_aspect_ratio_policy = policies.at(policy);
    // extrapolation_value defaults to 0.
    attrs.extrapolation_value = ctx.get_float("extrapolation_value", 0.0f);
    return attrs;
}

// Before operator set 11: the scales, asymmetric coordinates and nearest rounded down.
OutputVector resize_v1(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    auto attrs = resize_attrs(ctx, "asymmetric");
    attrs.shape_calculation_mode = Base::ShapeCalcMode::SCALES;
    // Overrides any nearest_mode attribute that resize_attrs read. The coordinate mode still
    // honours the attribute and only defaults to asymmetric.
    attrs.nearest_mode = Base::NearestMode::FLOOR;
    // Input 1 holds the scales, matching the SCALES calculation mode.
    return {std::make_shared<op::v11::Interpolate>(x, ctx.input(1), attrs)};
}

OutputVector resize_v11(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    auto attrs = resize_attrs(ctx, "half_pixel");
    // The inputs are data, roi, scales and sizes. Sizes win when input 3 is present and not empty;
    // otherwise input 2 supplies the scales.
    const bool by_sizes = ctx.has_input(3) && !is_empty(ctx.input(3));
    attrs.shape_calculation_mode = by_sizes ? Base::ShapeCalcMode::SIZES : Base::ShapeCalcMode::SCALES;
    const auto& target = ctx.input(by_sizes ? 3 : 2);
    // Only this coordinate mode reads the roi, so only here is input 1 passed on.
    if (attrs.coordinate_transformation_mode == Base::CoordinateTransformMode::TF_CROP_AND_RESIZE) {
        // The roi lists a start and an end per resized axis: every axis unless axes are given.
        std::vector<int64_t> axes = ctx.get_ints("axes");
        if (axes.empty()) {
            // With no axes attribute every axis is resized: a rank-4 input gives {0, 1, 2, 3}.
            const auto rank = x.get_partial_shape().rank();
            FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(),
                                          ": tf_crop_and_resize needs the rank of the data or the axes");
            for (int64_t i = 0; i < rank.get_length(); ++i)
                axes.push_back(i);
        }
        FRONT_END_OP_CONVERSION_CHECK(ctx.has_input(1), ctx.where(), ": tf_crop_and_resize needs the roi input");
        return {std::make_shared<op::v11::Interpolate>(x, target, i64_const(axes), ctx.input(1), attrs)};
    }
    // Without axes, the target input covers every axis of x.
    if (!ctx.has_attr("axes"))
        return {std::make_shared<op::v11::Interpolate>(x, target, attrs)};
    return {std::make_shared<op::v11::Interpolate>(x, target, i64_const(ctx.get_ints("axes")), attrs)};
}

}  // namespace

// The shared convolution builder, declared outside the anonymous namespace. conv uses it for Conv.
// Group 1 builds a plain Convolution; any other group count builds a GroupConvolution with its
// weights reshaped by grouped_weights.
Output<Node> convolve(const NodeContext& ctx, const Output<Node>& x, const Output<Node>& w) {
    const auto win = window_of(ctx, spatial_rank(ctx, w));
    const int64_t groups = ctx.get_int("group", 1);
    if (groups == 1)
        return std::make_shared<op::v1::Convolution>(x, w, win.strides, win.pads_begin, win.pads_end, win.dilations,
                                                     win.auto_pad);
    return std::make_shared<op::v1::GroupConvolution>(x, grouped_weights(ctx, w, groups), win.strides, win.pads_begin,
                                                      win.pads_end, win.dilations, win.auto_pad);
}

// Each entry gives an ONNX operation name, an operator set number and a translator. Resize is
// added twice: resize_v1 under 1 and resize_v11 under 11.
void add_nn_translators(TranslatorTable& table) {
    table.add("Conv", 1, conv);
    table.add("ConvTranspose", 1, conv_transpose);
    table.add("MaxPool", 1, max_pool);
    table.add("AveragePool", 1, average_pool);
    table.add("GlobalAveragePool", 1, global_pool<op::v1::ReduceMean>);
    table.add("GlobalMaxPool", 1, global_pool<op::v1::ReduceMax>);
    table.add("BatchNormalization", 1, batch_norm);
    table.add("Dropout", 1, dropout);
    table.add("Resize", 1, resize_v1);
    table.add("Resize", 11, resize_v11);
}

}  // namespace qx::onnx_fe
