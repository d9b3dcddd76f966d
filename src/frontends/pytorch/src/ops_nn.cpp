// Translators of convolutions, pooling, normalization, products, softmax, embedding and attention.
#include "quorvix/op/add.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/batch_norm.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/einsum.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/log_softmax.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/mvn.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/scaled_dot_product_attention.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/softmax.hpp"
#include "translators.hpp"

namespace qx::frontend::pytorch {
namespace {

// Counts the axes after batch and channel: an NCHW input of rank 4 gives 2. A dynamic rank, or a
// rank of 2 or less, stops the conversion here.
size_t spatial_rank(const NodeContext& ctx, const Output<Node>& x) {
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static() && rank.get_length() > 2, ctx.where(),
                                  ": the input needs a known rank above 2");
    return static_cast<size_t>(rank.get_length()) - 2;
}

// A window argument: one value for every spatial dimension, or one for all; the fallback for
// every dimension when it is None or empty.
std::vector<int64_t> per_dim(const NodeContext& ctx, size_t index, size_t rank, int64_t fallback) {
    // A None or absent argument reads as an empty list.
    auto values = ctx.const_ints(index, {});
    if (values.empty())
        values.assign(rank, fallback);
    // This comes after the fallback fill, so a rank of 1 with an empty list still ends with one
    // value. For rank 3, [2] becomes [2, 2, 2]. A list [2, 3] passes neither branch and fails the
    // check below.
    if (values.size() == 1)
        values.assign(rank, values[0]);
    FRONT_END_OP_CONVERSION_CHECK(values.size() == rank, ctx.where(), ": input ", index, " does not match ", rank,
                                  " spatial dimensions");
    return values;
}

// Pooling strides: the kernel when none are given.
std::vector<int64_t> pool_strides(const NodeContext& ctx, size_t index, const std::vector<int64_t>& kernel) {
    // When strides are given, per_dim reads them again, so its fallback of 1 is never used. For
    // kernel [2, 2], strides [] give [2, 2] and strides [1] give [1, 1].
    const auto strides = ctx.const_ints(index, {});
    return strides.empty() ? kernel : per_dim(ctx, index, kernel.size(), 1);
}

// Copies the int64 list into a range-constructible container such as Strides, Shape or
// CoordinateDiff.
template <class T>
T as(const std::vector<int64_t>& values) {
    return T(values.begin(), values.end());
}

// x + bias along the channel axis (axis 1 of an input of `rank` spatial dimensions).
Output<Node> add_channel_bias(const NodeContext& ctx, const Output<Node>& y, size_t bias_index, size_t rank) {
    if (ctx.input_is_none(bias_index))
        return y;
    // For 2 spatial axes the shape is [1, -1, 1, 1]. The -1 takes the bias length C, so the bias
    // broadcasts over N, C, H, W.
    std::vector<int64_t> shape{1, -1};
    shape.resize(rank + 2, 1);
    return std::make_shared<op::v1::Add>(y, std::make_shared<op::v1::Reshape>(ctx.input(bias_index), i64_const(shape), false));
}

// Each field is the input index of that argument in one aten signature. This lets one translator
// serve conv*d, conv_transpose*d and convolution.
struct ConvArgs {
    size_t stride, padding, dilation, groups, output_padding;
    bool transposed;
};

OutputVector convolution(const NodeContext& ctx, const ConvArgs& args) {
    const auto x = ctx.input(0);
    auto w = ctx.input(1);
    const size_t rank = spatial_rank(ctx, x);
    const auto strides = as<Strides>(per_dim(ctx, args.stride, rank, 1));
    const auto dilations = as<Strides>(per_dim(ctx, args.dilation, rank, 1));
    // groups defaults to 1 when the argument is None.
    const int64_t groups = ctx.const_int(args.groups, 1);
    auto pad_type = op::PadType::EXPLICIT;
    CoordinateDiff pads(rank, 0);
    // With no padding input, the string attribute picks SAME_UPPER for "same" and VALID for
    // anything else, and the zero pads stay unused. Otherwise the padding is explicit and the same
    // at both ends.
    if (ctx.input_is_none(args.padding)) {
        const std::string padding = ctx.string_attribute("padding", "valid");
        pad_type = padding == "same" ? op::PadType::SAME_UPPER : op::PadType::VALID;
    } else {
        pads = as<CoordinateDiff>(per_dim(ctx, args.padding, rank, 0));
    }
    Output<Node> y;
    if (args.transposed) {
        FRONT_END_OP_CONVERSION_CHECK(groups == 1, ctx.where(), ": grouped transposed convolution is not supported");
        // output_padding adds extra size at the end of each spatial axis of the transposed result.
        const auto extra = as<CoordinateDiff>(per_dim(ctx, args.output_padding, rank, 0));
        y = std::make_shared<op::v1::ConvolutionBackpropData>(x, w, strides, pads, pads, dilations, pad_type, extra);
    } else if (groups == 1) {
        y = std::make_shared<op::v1::Convolution>(x, w, strides, pads, pads, dilations, pad_type);
    } else {
        // The weights [C_out, C_in/g, k...] become [g, C_out/g, C_in/g, k...], the grouped layout.
        // For example, w [64, 8, 3, 3] with groups 8 becomes [8, 8, 8, 3, 3].
        const auto& shape = w.get_partial_shape();
        FRONT_END_OP_CONVERSION_CHECK(shape.is_static(), ctx.where(), ": grouped weights need a static shape");
        std::vector<int64_t> target{groups, shape[0].get_length() / groups};
        for (size_t i = 1; i < shape.size(); ++i)
            target.push_back(shape[i].get_length());
        w = std::make_shared<op::v1::Reshape>(w, i64_const(target), false);
        y = std::make_shared<op::v1::GroupConvolution>(x, w, strides, pads, pads, dilations, pad_type);
    }
    // The bias is input 2 in all three signatures.
    return {add_channel_bias(ctx, y, 2, rank)};
}

// Reads x, weight 1, bias 2, running mean 3 and running var 4. Only the eps index differs between
// the callers.
OutputVector batch_norm(const NodeContext& ctx, size_t eps_index) {
    const auto x = ctx.input(0);
    const auto mean = ctx.input(3), var = ctx.input(4);
    // A missing weight or bias becomes mean * 0 + value, so it has mean's shape and type. A mean
    // of shape [C] gives a weight of C ones or a bias of C zeros.
    auto filled = [&](size_t index, double value) {
        if (!ctx.input_is_none(index))
            return ctx.input(index);
        return std::make_shared<op::v1::Add>(
                   std::make_shared<op::v1::Multiply>(mean, as_type(i64_scalar(0), mean.get_element_type())),
                   as_type(op::v0::Constant::create(element::f64, Shape{}, {value}), mean.get_element_type()))
            ->output(0);
    };
    const auto y = std::make_shared<op::v5::BatchNormInference>(x, filled(1, 1.0), filled(2, 0.0), mean, var,
                                                                ctx.const_double(eps_index, 1e-5));
    // The mean and var inputs are passed back unchanged as the second and third outputs.
    return {y, mean, var};
}

// Inputs: kernel 1, stride 2, padding 3, dilation 4, ceil_mode 5. Only the pooled values are
// returned, not MaxPool's indices.
OutputVector max_pool(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const size_t rank = spatial_rank(ctx, x);
    const auto kernel = per_dim(ctx, 1, rank, 1);
    const auto pads = as<Shape>(per_dim(ctx, 3, rank, 0));
    const auto rounding = ctx.const_bool(5, false) ? op::RoundingType::CEIL_TORCH : op::RoundingType::FLOOR;
    return {std::make_shared<op::v8::MaxPool>(x, as<Strides>(pool_strides(ctx, 2, kernel)),
                                              as<Strides>(per_dim(ctx, 4, rank, 1)), pads, pads, as<Shape>(kernel),
                                              rounding)
                ->output(0)};
}

// Inputs: kernel 1, stride 2, padding 3, ceil_mode 4, count_include_pad 5, divisor_override 6.
OutputVector avg_pool(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const size_t rank = spatial_rank(ctx, x);
    const auto kernel = per_dim(ctx, 1, rank, 1);
    const auto pads = as<Shape>(per_dim(ctx, 3, rank, 0));
    FRONT_END_OP_CONVERSION_CHECK(ctx.input_is_none(6), ctx.where(), ": divisor_override is not supported");
    const auto rounding = ctx.const_bool(4, false) ? op::RoundingType::CEIL_TORCH : op::RoundingType::FLOOR;
    // exclude_pad is the negation of count_include_pad. torch's default of true therefore gives
    // false.
    return {std::make_shared<op::v1::AvgPool>(x, as<Strides>(pool_strides(ctx, 2, kernel)), pads, pads,
                                              as<Shape>(kernel), !ctx.const_bool(5, true), rounding)};
}

OutputVector linear(const NodeContext& ctx) {
    // The weight is [out, in], so transpose_b makes the product x @ w^T. The bias broadcasts over
    // the last axis.
    Output<Node> y = std::make_shared<op::v0::MatMul>(ctx.input(0), ctx.input(1), false, true);
    if (!ctx.input_is_none(2))
        y = std::make_shared<op::v1::Add>(y, ctx.input(2));
    return {y};
}

Output<Node> times(const NodeContext& ctx, const Output<Node>& x, size_t index) {
    // A None or absent factor counts as 1.0, and exactly 1.0 adds no Multiply node.
    const double factor = ctx.const_double(index, 1.0);
    if (factor == 1.0)
        return x;
    return std::make_shared<op::v1::Multiply>(
        x, as_type(op::v0::Constant::create(element::f64, Shape{}, {factor}), x.get_element_type()));
}

// beta * input + alpha * (m1 @ m2): addmm and baddbmm.
OutputVector addmm(const NodeContext& ctx) {
    // Inputs: input 0, m1 1, m2 2, beta 3, alpha 4. With beta 1 and alpha 2 this gives input + 2 *
    // (m1 @ m2).
    const auto product = std::make_shared<op::v0::MatMul>(ctx.input(1), ctx.input(2));
    return {std::make_shared<op::v1::Add>(times(ctx, ctx.input(0), 3), times(ctx, product, 4))};
}

OutputVector matmul(const NodeContext& ctx) {
    const auto [a, b] = promoted(ctx.input(0), ctx.input(1));
    return {std::make_shared<op::v0::MatMul>(a, b)};
}

template <class Op>
OutputVector softmax(const NodeContext& ctx) {
    auto x = ctx.input(0);
    // softmax.int takes a dtype; _softmax a half_to_float flag.
    if (ctx.get_op_type() != "aten::_softmax" && ctx.get_op_type() != "aten::_log_softmax")
        x = as_type(x, ctx.const_type(2, x.get_element_type()));
    // The axis is input 1 in every overload.
    return {std::make_shared<Op>(x, ctx.const_int(1))};
}

// Normalizes x over `axes` and applies the optional weight and bias inputs.
Output<Node> normalized(const NodeContext& ctx, const Output<Node>& x, const std::vector<int64_t>& axes, double eps,
                        size_t weight, size_t bias) {
    // normalize_variance with the eps inside the root gives (x - mean) / sqrt(var + eps). Weight
    // and bias then broadcast against the trailing axes.
    Output<Node> y = std::make_shared<op::v6::MVN>(x, i64_const(axes), true, static_cast<float>(eps),
                                                   op::MVNEpsMode::INSIDE_SQRT);
    if (!ctx.input_is_none(weight))
        y = std::make_shared<op::v1::Multiply>(y, ctx.input(weight));
    if (!ctx.input_is_none(bias))
        y = std::make_shared<op::v1::Add>(y, ctx.input(bias));
    return y;
}

OutputVector layer_norm(const NodeContext& ctx) {
    // Only the length of normalized_shape is used. [768] gives axes [-1] and [H, W] gives [-2,
    // -1]. Weight is input 2, bias 3, eps 4.
    const auto count = static_cast<int64_t>(ctx.const_ints(1).size());
    std::vector<int64_t> axes;
    for (int64_t i = -count; i < 0; ++i)
        axes.push_back(i);
    return {normalized(ctx, ctx.input(0), axes, ctx.const_double(4, 1e-5), 2, 3)};
}

// y * weight + bias, with the optional per-channel weight and bias shaped for axis 1.
Output<Node> channel_affine(const NodeContext& ctx, Output<Node> y, size_t weight, size_t bias, size_t rank) {
    // Here rank is the full rank, which callers pass as spatial + 2. Rank 4 gives [1, -1, 1, 1].
    std::vector<int64_t> channel{1, -1};
    channel.resize(rank, 1);
    const auto per_channel = [&](size_t index) {
        return std::make_shared<op::v1::Reshape>(ctx.input(index), i64_const(channel), false);
    };
    if (!ctx.input_is_none(weight))
        y = std::make_shared<op::v1::Multiply>(y, per_channel(weight));
    if (!ctx.input_is_none(bias))
        y = std::make_shared<op::v1::Add>(y, per_channel(bias));
    return y;
}

// Inputs: num_groups 1, weight 2, bias 3, eps 4.
OutputVector group_norm(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const size_t rank = spatial_rank(ctx, x) + 2;
    const int64_t groups = ctx.const_int(1);
    // special_zero makes the 0 copy the batch size. With N=2, C=32, H=W=4 and G=8, the shape
    // becomes [2, 8, 64].
    const auto grouped = std::make_shared<op::v1::Reshape>(x, i64_const({0, groups, -1}), true);
    // Normalizing over axis 2 uses one mean and variance for each sample and group.
    const auto norm = std::make_shared<op::v6::MVN>(grouped, i64_const({2}), true,
                                                    static_cast<float>(ctx.const_double(4, 1e-5)),
                                                    op::MVNEpsMode::INSIDE_SQRT);
    // The result is restored to x's runtime shape so that the per-channel weight and bias, not
    // per-group ones, can apply.
    const auto y = std::make_shared<op::v1::Reshape>(norm, std::make_shared<op::v3::ShapeOf>(x), false);
    return {channel_affine(ctx, y, 2, 3, rank)};
}

// instance_norm(input, weight, bias, running_mean, running_var, use_input_stats, momentum, eps,
// cudnn_enabled): each sample's channels normalized over their own spatial axes, or with the
// running statistics as batch norm does.
OutputVector instance_norm(const NodeContext& ctx) {
    // Without input statistics the running mean 3, running var 4, weight 1 and bias 2 already sit
    // where batch_norm reads them, with eps at 7. Only the normalized output is kept.
    if (!ctx.const_bool(5, true))
        return {batch_norm(ctx, 7)[0]};
    const auto x = ctx.input(0);
    const size_t rank = spatial_rank(ctx, x) + 2;
    std::vector<int64_t> axes;
    // For rank 4 the axes are [2, 3].
    for (size_t k = 2; k < rank; ++k)
        axes.push_back(static_cast<int64_t>(k));
    const auto norm = std::make_shared<op::v6::MVN>(x, i64_const(axes), true, static_cast<float>(ctx.const_double(7, 1e-5)),
                                                    op::MVNEpsMode::INSIDE_SQRT);
    return {channel_affine(ctx, norm, 1, 2, rank)};
}

// einsum(equation, tensors, path)
OutputVector einsum(const NodeContext& ctx) {
    // The tensor list is input 1 and the equation comes from the attribute. The path argument is
    // not read.
    return {std::make_shared<op::v7::Einsum>(ctx.input_list(1), ctx.string_attribute("equation", ""))};
}

OutputVector embedding(const NodeContext& ctx) {
    // The weight is input 0 and the indices are input 1, cast to i64. Rows of the weight are
    // gathered along axis 0.
    return {std::make_shared<op::v8::Gather>(ctx.input(0), as_type(ctx.input(1), element::i64), i64_scalar(0))};
}

// scaled_dot_product_attention(query, key, value, attn_mask, dropout_p, is_causal, scale,
// enable_gqa): the core operation has torch's semantics (boolean masks keep, others add; the
// causal triangle from the first row and key; grouped key/value heads; a row no key reaches
// gives zeros).
OutputVector scaled_dot_product_attention(const NodeContext& ctx) {
    const auto q = ctx.input(0);
    const auto type = q.get_element_type();
    // Key and value are cast to the query's type.
    OutputVector args{q, as_type(ctx.input(1), type), as_type(ctx.input(2), type)};
    const bool scaled = !ctx.input_is_none(6);
    if (!ctx.input_is_none(3)) {
        const auto mask = ctx.input(3);
        args.push_back(mask.get_element_type() == element::boolean ? mask : as_type(mask, type));
    } else if (scaled) {
        args.push_back(as_type(op::v0::Constant::create(element::f64, Shape{}, {0.0}), type));
    }
    if (scaled)
        args.push_back(as_type(op::v0::Constant::create(element::f64, Shape{}, {ctx.const_double(6, 1.0)}), type));
    // is_causal is input 5. dropout_p (4) and enable_gqa (7) are not read.
    return {std::make_shared<op::v13::ScaledDotProductAttention>(args, ctx.const_bool(5, false))};
}

}  // namespace

void add_nn(Translators& t) {
    // conv1d/2d/3d: input, weight, bias, stride, padding, dilation, groups.
    const ConvArgs conv{3, 4, 5, 6, 0, false};
    for (const char* name : {"aten::conv1d", "aten::conv2d", "aten::conv3d"})
        t[name] = [conv](const NodeContext& ctx) { return convolution(ctx, conv); };
    // conv_transpose: input, weight, bias, stride, padding, output_padding, groups, dilation.
    const ConvArgs transposed{3, 4, 7, 6, 5, true};
    for (const char* name : {"aten::conv_transpose1d", "aten::conv_transpose2d", "aten::conv_transpose3d"})
        t[name] = [transposed](const NodeContext& ctx) { return convolution(ctx, transposed); };
    // convolution: input, weight, bias, stride, padding, dilation, transposed, output_padding, groups.
    t["aten::convolution"] = [](const NodeContext& ctx) {
        // Whether the op is transposed is decided per node from input 6.
        return convolution(ctx, ConvArgs{3, 4, 5, 8, 7, ctx.const_bool(6, false)});
    };
    // This op has eps at input 6, while batch_norm has it at 7.
    t["aten::_native_batch_norm_legit_no_training"] = [](const NodeContext& ctx) { return batch_norm(ctx, 6); };
    t["aten::batch_norm"] = [](const NodeContext& ctx) { return batch_norm(ctx, 7); };
    for (const char* name : {"aten::max_pool1d", "aten::max_pool2d", "aten::max_pool3d"})
        t[name] = max_pool;
    for (const char* name : {"aten::avg_pool1d", "aten::avg_pool2d", "aten::avg_pool3d"})
        t[name] = avg_pool;
    t["aten::linear"] = linear;
    t["aten::addmm"] = addmm;
    // baddbmm shares addmm's argument positions. MatMul multiplies the leading batch axes as
    // batches.
    t["aten::baddbmm"] = addmm;
    t["aten::matmul"] = matmul;
    t["aten::mm"] = matmul;
    t["aten::bmm"] = matmul;
    t["aten::softmax"] = softmax<op::v8::Softmax>;
    t["aten::_softmax"] = softmax<op::v8::Softmax>;
    t["aten::log_softmax"] = softmax<op::v5::LogSoftmax>;
    t["aten::_log_softmax"] = softmax<op::v5::LogSoftmax>;
    t["aten::layer_norm"] = layer_norm;
    t["aten::group_norm"] = group_norm;
    t["aten::instance_norm"] = instance_norm;
    t["aten::einsum"] = einsum;
    t["aten::embedding"] = embedding;
    t["aten::scaled_dot_product_attention"] = scaled_dot_product_attention;
    // Dropout is the identity here.
    t["aten::dropout"] = identity;
}

}  // namespace qx::frontend::pytorch
