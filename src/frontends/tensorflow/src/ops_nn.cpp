// Translators of products, convolutions, pooling, normalization, softmax and reductions.
#include "quorvix/op/add.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/einsum.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/interpolate.hpp"
#include "quorvix/op/log_softmax.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/reduce_logical_and.hpp"
#include "quorvix/op/reduce_logical_or.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reduce_min.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/softmax.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/topk.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {
namespace {

// transpose_a and transpose_b default to false and become MatMul's flags for its two inputs.
OutputVector mat_mul(const Context& ctx) {
    return {std::make_shared<op::v0::MatMul>(ctx.input(0), ctx.input(1), ctx.get_attribute<bool>("transpose_a", false),
                                             ctx.get_attribute<bool>("transpose_b", false))};
}

// adj_x and adj_y are passed as the MatMul transpose flags.
OutputVector batch_mat_mul(const Context& ctx) {
    return {std::make_shared<op::v0::MatMul>(ctx.input(0), ctx.input(1), ctx.get_attribute<bool>("adj_x", false),
                                             ctx.get_attribute<bool>("adj_y", false))};
}

// The bias along the channel axis: the last one, or axis 1 of channels-first data.
OutputVector bias_add(const Context& ctx) {
    const auto x = ctx.input(0);
    Output<Node> bias = ctx.input(1);
    // Channels-first bias [C] is reshaped to [C, 1, ..., 1], of length rank - 1, so it lines up
    // with axis 1; rank 4 NCHW gives shape {-1, 1, 1}. Channels-last data needs no reshape, since
    // [C] broadcasts against the last axis.
    if (ctx.channels_first()) {
        std::vector<int64_t> shape(static_cast<size_t>(known_rank(ctx, x) - 1), 1);
        shape[0] = -1;
        bias = std::make_shared<op::v1::Reshape>(bias, i64_const(shape), false);
    }
    return {std::make_shared<op::v1::Add>(x, bias)};
}

OutputVector einsum(const Context& ctx) {
    // All inputs go to Einsum as its operands, in order, with the equation attribute unchanged.
    return {std::make_shared<op::v7::Einsum>(ctx.inputs(), ctx.get_attribute<std::string>("equation"))};
}

// The window geometry of a convolution or pooling over channels-last or -first data: a
// per-dimension attribute (strides, dilations, ksize) keeps its spatial entries.
struct Window {
    // Whether axis 1 (true) or the last axis (false) holds the channels.
    bool channels_first = false;
    // Rank of the data, batch and channel axes included; rank - 2 of its axes are spatial.
    int64_t rank = 0;

    std::vector<size_t> spatial(const std::vector<int64_t>& values) const {
        std::vector<size_t> out;
        const int64_t first = channels_first ? 2 : 1;
        // Takes rank - 2 entries starting after the batch axis (NHWC) or after batch and channel
        // (NCHW): strides [1, 2, 2, 1] over NHWC give {2, 2}, as do [1, 1, 2, 2] over NCHW. A list
        // of any other length, such as the empty fallback for a missing attribute, gives 1 for
        // every spatial axis.
        for (int64_t i = first; i < first + rank - 2; ++i)
            out.push_back(static_cast<size_t>(values.size() == static_cast<size_t>(rank) ? values[i] : 1));
        return out;
    }
    // The core convolution and pooling ops here are fed channels-first data. Channels-last input
    // is therefore transposed in with to_channels_first, and the result is transposed back out
    // with to_channels_last.
    Output<Node> in(const Output<Node>& x) const { return channels_first ? x : transposed(x, to_channels_first(rank)); }
    Output<Node> out(const Output<Node>& y) const { return channels_first ? y : transposed(y, to_channels_last(rank)); }
};

// The rank comes from input 0, so the same translators serve 2-D and 3-D data.
Window window_of(const Context& ctx) { return {ctx.channels_first(), known_rank(ctx, ctx.input(0))}; }

// Padding: SAME puts the odd element at the end; EXPLICIT reads begin/end pairs per dimension.
struct Padding {
    op::PadType type = op::PadType::EXPLICIT;
    CoordinateDiff begin, end;
};

Padding padding_of(const Context& ctx, const Window& window) {
    const std::string padding = ctx.get_attribute<std::string>("padding");
    Padding result;
    const size_t spatial = static_cast<size_t>(window.rank - 2);
    // Begin and end start as one zero per spatial axis, and SAME and VALID keep them that way.
    result.begin.assign(spatial, 0);
    result.end.assign(spatial, 0);
    if (padding == "SAME") {
        result.type = op::PadType::SAME_UPPER;
    } else if (padding == "VALID") {
        result.type = op::PadType::VALID;
    } else {
        // Any padding string other than SAME, VALID or EXPLICIT fails the conversion.
        FRONT_END_OP_CONVERSION_CHECK(padding == "EXPLICIT", ctx.where(), ": unknown padding ", padding);
        // explicit_paddings holds a begin/end pair for every axis, batch and channel included, and
        // only the spatial pairs are kept. NHWC with [0, 0, 1, 2, 3, 4, 0, 0] gives begin {1, 3}
        // and end {2, 4}.
        const auto pairs = ctx.int_list("explicit_paddings");
        const size_t first = window.channels_first ? 2 : 1;
        FRONT_END_OP_CONVERSION_CHECK(pairs.size() == 2 * static_cast<size_t>(window.rank), ctx.where(),
                                      ": explicit_paddings needs a pair per dimension");
        for (size_t i = 0; i < spatial; ++i) {
            result.begin[i] = pairs[2 * (first + i)];
            result.end[i] = pairs[2 * (first + i) + 1];
        }
    }
    return result;
}

// Rank 4 gives {3, 2, 0, 1}, turning [h, w, in, out] into [out, in, h, w].
std::vector<int64_t> filter_to_channels_first(int64_t rank) {
    // [spatial..., in, out] -> [out, in, spatial...]
    std::vector<int64_t> order{rank - 1, rank - 2};
    for (int64_t i = 0; i < rank - 2; ++i)
        order.push_back(i);
    return order;
}

// Filters [spatial..., in / groups, out]; more input channels than the filters read make a
// grouped convolution over filters [groups, out / groups, in / groups, spatial...].
OutputVector conv(const Context& ctx) {
    const Window window = window_of(ctx);
    const Padding pads = padding_of(ctx, window);
    const auto x = window.in(ctx.input(0));
    const auto filters = transposed(ctx.input(1), filter_to_channels_first(window.rank));
    const Strides strides(window.spatial(ctx.int_list("strides")));
    const Strides dilations(window.spatial(ctx.int_list("dilations")));
    const auto& filter_shape = ctx.input(1).get_partial_shape();
    // After window.in the channels sit on axis 1; an unknown rank leaves them unknown, which skips
    // the grouped case.
    const auto channels = x.get_partial_shape().rank().is_static() ? x.get_partial_shape()[1] : Dimension::dynamic();
    // The filters' input-channel size sits at axis rank - 2 of the untransposed filter shape.
    const auto filter_in = filter_shape.rank().is_static() ? filter_shape[window.rank - 2] : Dimension::dynamic();
    // The convolution is grouped only when both sizes are known and differ; equal or unknown sizes
    // give a plain Convolution.
    if (channels.is_static() && filter_in.is_static() && channels.get_length() != filter_in.get_length()) {
        // 32 input channels over filters that read 8 give 4 groups.
        const int64_t groups = channels.get_length() / filter_in.get_length();
        // With filters [64, 8, 3, 3] after the transpose and 4 groups, the target is {4, -1, 8, 3,
        // 3}, and the -1 resolves to 16 outputs per group.
        std::vector<int64_t> grouped{groups, -1, filter_in.get_length()};
        for (int64_t i = 0; i < window.rank - 2; ++i)
            grouped.push_back(filter_shape[i].get_length());
        const auto group_filters = std::make_shared<op::v1::Reshape>(filters, i64_const(grouped), false);
        return {window.out(std::make_shared<op::v1::GroupConvolution>(x, group_filters, strides, pads.begin, pads.end,
                                                                      dilations, pads.type))};
    }
    return {window.out(
        std::make_shared<op::v1::Convolution>(x, filters, strides, pads.begin, pads.end, dilations, pads.type))};
}

// Depthwise: filters [h, w, channels, multiplier] as groups [channels, multiplier, 1, h, w].
OutputVector depthwise_conv(const Context& ctx) {
    const Window window = window_of(ctx);
    const Padding pads = padding_of(ctx, window);
    const auto& filter_shape = ctx.input(1).get_partial_shape();
    // The reshape target below is built from static filter sizes, so unknown sizes fail here.
    FRONT_END_OP_CONVERSION_CHECK(filter_shape.is_static(), ctx.where(), ": the filters need a known shape");
    const auto dims = filter_shape.to_shape();
    // [h, w, C, M] becomes [C, M, h, w].
    const auto groups = transposed(ctx.input(1), {2, 3, 0, 1});
    // Each of the C groups gets M filters that read one channel: h = w = 3, C = 16 and M = 2 give
    // [16, 2, 1, 3, 3].
    const auto filters = std::make_shared<op::v1::Reshape>(
        groups,
        i64_const({static_cast<int64_t>(dims[2]), static_cast<int64_t>(dims[3]), 1, static_cast<int64_t>(dims[0]),
                   static_cast<int64_t>(dims[1])}),
        false);
    const auto y = std::make_shared<op::v1::GroupConvolution>(
        window.in(ctx.input(0)), filters, Strides(window.spatial(ctx.int_list("strides"))), pads.begin, pads.end,
        Strides(window.spatial(ctx.int_list("dilations"))), pads.type);
    return {window.out(y)};
}

template <bool Max>
OutputVector pool(const Context& ctx) {
    const Window window = window_of(ctx);
    const Padding pads = padding_of(ctx, window);
    // The window sizes are ksize's spatial entries: [1, 2, 2, 1] over NHWC gives {2, 2}.
    const auto kernel = window.spatial(ctx.int_list("ksize"));
    const Strides strides(window.spatial(ctx.int_list("strides")));
    // The pooling ops take pads as unsigned Shapes, so the signed begin and end are copied across;
    // for SAME and VALID they are zeros.
    const Shape begin(pads.begin.begin(), pads.begin.end()), end(pads.end.begin(), pads.end.end());
    std::shared_ptr<Node> y;
    if constexpr (Max)
        y = std::make_shared<op::v1::MaxPool>(window.in(ctx.input(0)), strides, begin, end, Shape(kernel),
                                              op::RoundingType::FLOOR, pads.type);
    else  // TensorFlow averages over the window's elements inside the input only.
        y = std::make_shared<op::v1::AvgPool>(window.in(ctx.input(0)), strides, begin, end, Shape(kernel), true,
                                              op::RoundingType::FLOOR, pads.type);
    return {window.out(y)};
}

// Inference batch normalization as x * a + b with a = scale / sqrt(variance + epsilon) and
// b = offset - mean * a per channel (folded when the statistics are constants). The other
// outputs (the statistics TensorFlow reports) pass the mean and variance through.
OutputVector fused_batch_norm(const Context& ctx) {
    // A node with is_training true fails the conversion, and a missing attribute counts as false.
    FRONT_END_OP_CONVERSION_CHECK(!ctx.get_attribute<bool>("is_training", false), ctx.where(),
                                  ": only inference (is_training false) converts");
    const auto x = ctx.input(0);
    // epsilon, 1e-3 when absent, is created as f64 and converted to the variance's element type
    // before the add.
    const auto epsilon = as_type(op::v0::Constant::create(element::f64, Shape{}, {ctx.get_attribute<double>(
                                                                                     "epsilon", 1e-3)}),
                                 ctx.input(4).get_element_type());
    const auto stddev = std::make_shared<op::v0::Sqrt>(std::make_shared<op::v1::Add>(ctx.input(4), epsilon));
    // The inputs are x, scale, offset, mean and variance, in that order. With scale 2, variance 3
    // and epsilon 1, stddev is 2 and a is 1; with mean 4 and offset 5, b is 1, so y = x + 1.
    Output<Node> a = std::make_shared<op::v1::Divide>(ctx.input(1), stddev);
    const auto mean_scaled = std::make_shared<op::v1::Multiply>(ctx.input(3), a);
    Output<Node> b = std::make_shared<op::v1::Subtract>(ctx.input(2), mean_scaled);
    // a and b are computed in the statistics' type and only then converted to x's type, so data
    // and statistics may differ in element type.
    a = as_type(a, x.get_element_type());
    b = as_type(b, x.get_element_type());
    // Channels-first coefficients are reshaped to [C, 1, ..., 1] as in bias_add, so they broadcast
    // against axis 1.
    if (ctx.channels_first()) {
        std::vector<int64_t> shape(static_cast<size_t>(known_rank(ctx, x) - 1), 1);
        shape[0] = -1;
        a = std::make_shared<op::v1::Reshape>(a, i64_const(shape), false);
        b = std::make_shared<op::v1::Reshape>(b, i64_const(shape), false);
    }
    const auto y = std::make_shared<op::v1::Add>(std::make_shared<op::v1::Multiply>(x, a), b);
    // Six outputs: y first, then mean and variance alternating.
    return {y, ctx.input(3), ctx.input(4), ctx.input(3), ctx.input(4), ctx.input(3)};
}

// Resizing the spatial axes (1, 2) of NHWC images to the sizes of input 1, with TensorFlow's
// choice of sample positions: corners aligned, half-pixel centres, or neither.
template <op::util::InterpolateBase::InterpolateMode Mode>
OutputVector resize(const Context& ctx) {
    using Base = op::util::InterpolateBase;
    Base::InterpolateAttrs attrs;
    attrs.mode = Mode;
    const bool nearest = Mode == Base::InterpolateMode::NEAREST;
    // align_corners is checked first, so it wins when half_pixel_centers is also set.
    if (ctx.get_attribute<bool>("align_corners", false)) {
        attrs.coordinate_transformation_mode = Base::CoordinateTransformMode::ALIGN_CORNERS;
        attrs.nearest_mode = Base::NearestMode::ROUND_PREFER_CEIL;
    } else if (ctx.get_attribute<bool>("half_pixel_centers", false)) {
        // Under half-pixel centres, nearest sampling uses its own transform mode and linear
        // sampling uses HALF_PIXEL.
        attrs.coordinate_transformation_mode = nearest ? Base::CoordinateTransformMode::TF_HALF_PIXEL_FOR_NN
                                                       : Base::CoordinateTransformMode::HALF_PIXEL;
        attrs.nearest_mode = Base::NearestMode::FLOOR;
    } else {
        // With neither flag set, coordinates are ASYMMETRIC and nearest picks use FLOOR.
        attrs.coordinate_transformation_mode = Base::CoordinateTransformMode::ASYMMETRIC;
        attrs.nearest_mode = Base::NearestMode::FLOOR;
    }
    const auto sizes = as_type(ctx.input(1), element::i64);
    // Input 1 gives the new sizes, applied to axes 1 and 2 only, so the batch and channel axes of
    // NHWC data keep their sizes.
    return {std::make_shared<op::v11::Interpolate>(ctx.input(0), sizes, i64_const({1, 2}), attrs)};
}

template <class Op>
OutputVector reduction(const Context& ctx) {
    // Input 1 holds the axes; keep_dims defaults to false, which drops the reduced axes.
    return {std::make_shared<Op>(ctx.input(0), ctx.input(1), ctx.get_attribute<bool>("keep_dims", false))};
}

// The index of the largest (smallest) value along the axis of input 1, the first of equal ones.
template <op::TopKMode Mode>
OutputVector arg_extreme(const Context& ctx) {
    const auto x = ctx.input(0);
    const auto axes = ctx.const_ints(1);
    FRONT_END_OP_CONVERSION_CHECK(axes.size() == 1, ctx.where(), ": the axis must be one integer");
    // A negative axis counts from the end: -1 over rank 3 gives 2.
    const int64_t axis = axes[0] < 0 ? axes[0] + known_rank(ctx, x) : axes[0];
    // TopK with k = 1 and no sorting; output 1 holds the indices in output_type, which defaults to
    // i64.
    const auto top = std::make_shared<op::v3::TopK>(x, op::v0::Constant::create(element::i64, Shape{}, {1}), axis, Mode,
                                                    op::TopKSortType::NONE,
                                                    ctx.get_attribute<element::Type>("output_type", element::i64));
    // Removes the size-1 axis TopK leaves: x [2, 5] along axis 1 gives indices [2, 1], and then
    // [2].
    return {std::make_shared<op::v0::Squeeze>(top->output(1), i64_const({axis}))};
}

}  // namespace

void add_nn(Translators& t) {
    t["MatMul"] = mat_mul;
    t["BatchMatMul"] = batch_mat_mul;
    t["BatchMatMulV2"] = batch_mat_mul;
    t["BatchMatMulV3"] = batch_mat_mul;
    t["BiasAdd"] = bias_add;
    t["Einsum"] = einsum;
    // Conv2D and Conv3D share conv, since the window's rank comes from the input.
    t["Conv2D"] = conv;
    t["Conv3D"] = conv;
    t["DepthwiseConv2dNative"] = depthwise_conv;
    t["MaxPool"] = pool<true>;
    t["MaxPool3D"] = pool<true>;
    t["AvgPool"] = pool<false>;
    t["AvgPool3D"] = pool<false>;
    t["FusedBatchNorm"] = fused_batch_norm;
    t["FusedBatchNormV2"] = fused_batch_norm;
    t["FusedBatchNormV3"] = fused_batch_norm;
    // Softmax and LogSoftmax run over the last axis only.
    t["Softmax"] = [](const Context& ctx) { return OutputVector{std::make_shared<op::v8::Softmax>(ctx.input(0), -1)}; };
    t["LogSoftmax"] = [](const Context& ctx) {
        return OutputVector{std::make_shared<op::v5::LogSoftmax>(ctx.input(0), -1)};
    };
    t["ResizeBilinear"] = resize<op::util::InterpolateBase::InterpolateMode::LINEAR_ONNX>;
    t["ResizeNearestNeighbor"] = resize<op::util::InterpolateBase::InterpolateMode::NEAREST>;
    t["ArgMax"] = arg_extreme<op::TopKMode::MAX>;
    t["ArgMin"] = arg_extreme<op::TopKMode::MIN>;
    t["Mean"] = reduction<op::v1::ReduceMean>;
    t["Sum"] = reduction<op::v1::ReduceSum>;
    t["Max"] = reduction<op::v1::ReduceMax>;
    t["Min"] = reduction<op::v1::ReduceMin>;
    t["Prod"] = reduction<op::v1::ReduceProd>;
    t["All"] = reduction<op::v1::ReduceLogicalAnd>;
    t["Any"] = reduction<op::v1::ReduceLogicalOr>;
}

}  // namespace qx::frontend::tensorflow
