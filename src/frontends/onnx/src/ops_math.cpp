// Translators of element-wise, activation, matrix and reduction operators.
#include <cmath>
#include <limits>

#include "node_context.hpp"
#include "ops_table.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/abs.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/ceiling.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convert_like.hpp"
#include "quorvix/op/cos.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/elu.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/erf.hpp"
#include "quorvix/op/exp.hpp"
#include "quorvix/op/floor.hpp"
#include "quorvix/op/floor_mod.hpp"
#include "quorvix/op/gelu.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/greater_eq.hpp"
#include "quorvix/op/hard_sigmoid.hpp"
#include "quorvix/op/hswish.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/less_eq.hpp"
#include "quorvix/op/log.hpp"
#include "quorvix/op/log_softmax.hpp"
#include "quorvix/op/logical_and.hpp"
#include "quorvix/op/logical_not.hpp"
#include "quorvix/op/logical_or.hpp"
#include "quorvix/op/logical_xor.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/mish.hpp"
#include "quorvix/op/mod.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/power.hpp"
#include "quorvix/op/prelu.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reduce_l2.hpp"
#include "quorvix/op/reduce_logical_and.hpp"
#include "quorvix/op/reduce_logical_or.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reduce_min.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/sin.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/softmax.hpp"
#include "quorvix/op/softplus.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/tanh.hpp"
#include "quorvix/op/topk.hpp"
#include "quorvix/op/unsqueeze.hpp"

namespace qx::onnx_fe {
namespace {

// Operator sets before 7 broadcast the second input only with broadcast=1, aligned at `axis`.
Output<Node> legacy_aligned(const NodeContext& ctx, const Output<Node>& a, const Output<Node>& b) {
    if (ctx.opset() >= 7 || ctx.get_int("broadcast", 0) == 0 || !ctx.has_attr("axis"))
        return b;
    const auto rank_a = a.get_partial_shape().rank(), rank_b = b.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank_a.is_static() && rank_b.is_static(), ctx.where(),
                                  " broadcasts with an axis over inputs of unknown rank");
    int64_t axis = ctx.get_int("axis", 0);
    if (axis < 0)
        axis += rank_a.get_length();
    std::vector<int64_t> trailing;
    for (int64_t i = rank_b.get_length(); i < rank_a.get_length() - axis; ++i)
        trailing.push_back(i);
    return trailing.empty() ? b : Output<Node>(std::make_shared<op::v0::Unsqueeze>(b, i64_const(trailing)));
}

template <class Op>
OutputVector binary(const NodeContext& ctx) {
    return {std::make_shared<Op>(ctx.input(0), legacy_aligned(ctx, ctx.input(0), ctx.input(1)))};
}

// The exponent may have another element type than the base; the result has the base's.
OutputVector pow(const NodeContext& ctx) {
    const auto& base = ctx.input(0);
    Output<Node> exponent = legacy_aligned(ctx, base, ctx.input(1));
    if (exponent.get_element_type() != base.get_element_type())
        exponent = std::make_shared<op::v1::ConvertLike>(exponent, base);
    return {std::make_shared<op::v1::Power>(base, exponent)};
}

OutputVector div(const NodeContext& ctx) {
    // Integers divide with truncation.
    return {std::make_shared<op::v1::Divide>(ctx.input(0), legacy_aligned(ctx, ctx.input(0), ctx.input(1)), false)};
}

OutputVector mod(const NodeContext& ctx) {
    if (ctx.get_int("fmod", 0) == 1)
        return {std::make_shared<op::v1::Mod>(ctx.input(0), ctx.input(1))};
    return {std::make_shared<op::v1::FloorMod>(ctx.input(0), ctx.input(1))};
}

template <class Op>
OutputVector variadic(const NodeContext& ctx) {
    Output<Node> result = ctx.input(0);
    for (size_t i = 1; i < ctx.input_size(); ++i)
        result = std::make_shared<Op>(result, ctx.input(i));
    return {result};
}

OutputVector mean(const NodeContext& ctx) {
    const auto sum = variadic<op::v1::Add>(ctx)[0];
    return {std::make_shared<op::v1::Divide>(sum, scalar_like(sum, static_cast<double>(ctx.input_size())))};
}

template <class Op>
OutputVector unary(const NodeContext& ctx) {
    return {std::make_shared<Op>(ctx.input(0))};
}

OutputVector identity(const NodeContext& ctx) { return {ctx.input(0)}; }

OutputVector reciprocal(const NodeContext& ctx) {
    return {std::make_shared<op::v1::Divide>(scalar_like(ctx.input(0), 1.0), ctx.input(0))};
}

OutputVector elu(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Elu>(ctx.input(0), ctx.get_float("alpha", 1.0f))};
}

OutputVector selu(const NodeContext& ctx) {
    const auto elu = std::make_shared<op::v0::Elu>(ctx.input(0), ctx.get_float("alpha", 1.67326319217681884765625f));
    return {std::make_shared<op::v1::Multiply>(elu, scalar_like(ctx.input(0), ctx.get_float("gamma", 1.05070102214813232421875f)))};
}

OutputVector leaky_relu(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto negative = std::make_shared<op::v1::Less>(x, scalar_like(x, 0.0));
    const auto scaled = std::make_shared<op::v1::Multiply>(x, scalar_like(x, ctx.get_float("alpha", 0.01f)));
    return {std::make_shared<op::v1::Select>(negative, scaled, x)};
}

OutputVector hard_sigmoid(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    return {std::make_shared<op::v0::HardSigmoid>(x, scalar_like(x, ctx.get_float("alpha", 0.2f)),
                                                  scalar_like(x, ctx.get_float("beta", 0.5f)))};
}

OutputVector gelu(const NodeContext& ctx) {
    const auto mode = ctx.get_string("approximate", "none") == "tanh" ? op::GeluApproximationMode::TANH
                                                                      : op::GeluApproximationMode::ERF;
    return {std::make_shared<op::v7::Gelu>(ctx.input(0), mode)};
}

OutputVector prelu(const NodeContext& ctx) {
    return {std::make_shared<op::v0::PRelu>(ctx.input(0), legacy_aligned(ctx, ctx.input(0), ctx.input(1)))};
}

OutputVector clip(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    if (ctx.opset() < 11) {
        const double lowest = -std::numeric_limits<float>::max(), highest = std::numeric_limits<float>::max();
        return {std::make_shared<op::v0::Clamp>(x, ctx.get_float("min", lowest), ctx.get_float("max", highest))};
    }
    Output<Node> result = x;
    if (ctx.has_input(1))
        result = std::make_shared<op::v1::Maximum>(result, ctx.input(1));
    if (ctx.has_input(2))
        result = std::make_shared<op::v1::Minimum>(result, ctx.input(2));
    return {result};
}

OutputVector matmul(const NodeContext& ctx) { return {std::make_shared<op::v0::MatMul>(ctx.input(0), ctx.input(1))}; }

OutputVector gemm(const NodeContext& ctx) {
    Output<Node> product = std::make_shared<op::v0::MatMul>(ctx.input(0), ctx.input(1), ctx.get_int("transA", 0) != 0,
                                                            ctx.get_int("transB", 0) != 0);
    const float alpha = ctx.get_float("alpha", 1.0f), beta = ctx.get_float("beta", 1.0f);
    if (alpha != 1.0f)
        product = std::make_shared<op::v1::Multiply>(product, scalar_like(product, alpha));
    if (!ctx.has_input(2))
        return {product};
    Output<Node> c = ctx.input(2);
    if (beta != 1.0f)
        c = std::make_shared<op::v1::Multiply>(c, scalar_like(c, beta));
    return {std::make_shared<op::v1::Add>(product, c)};
}

// [d0 * ... * d(axis-1), d(axis) * ...]: the 2-D view of the older softmax and of Flatten.
Output<Node> flatten_to_2d(const Output<Node>& x, int64_t axis) {
    const auto rank = x.get_partial_shape().rank();
    if (axis < 0 && rank.is_static())
        axis += rank.get_length();
    if (axis == 0)
        return std::make_shared<op::v1::Reshape>(x, i64_const({1, -1}), false);
    const auto shape = std::make_shared<op::v3::ShapeOf>(x);
    const auto head = std::make_shared<op::v8::Slice>(shape, i64_const({0}), i64_const({axis}), i64_const({1}));
    const auto first = std::make_shared<op::v1::ReduceProd>(head, i64_const({0}), true);
    const auto target = std::make_shared<op::v0::Concat>(OutputVector{first, i64_const({-1})}, 0);
    return std::make_shared<op::v1::Reshape>(x, target, false);
}

template <bool Log>
OutputVector softmax(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    auto make = [](const Output<Node>& in, int64_t axis) -> Output<Node> {
        if (Log)
            return std::make_shared<op::v5::LogSoftmax>(in, axis);
        return std::make_shared<op::v8::Softmax>(in, axis);
    };
    if (ctx.opset() >= 13)
        return {make(x, ctx.get_int("axis", -1))};
    const auto flat = flatten_to_2d(x, ctx.get_int("axis", 1));
    return {std::make_shared<op::v1::Reshape>(make(flat, 1), std::make_shared<op::v3::ShapeOf>(x), false)};
}

// All axes of x: [0, rank).
Output<Node> all_axes(const Output<Node>& x) {
    const auto rank = x.get_partial_shape().rank();
    if (rank.is_static()) {
        std::vector<int64_t> axes(rank.get_length());
        for (size_t i = 0; i < axes.size(); ++i)
            axes[i] = static_cast<int64_t>(i);
        return i64_const(axes);
    }
    const auto rank_1d = std::make_shared<op::v3::ShapeOf>(std::make_shared<op::v3::ShapeOf>(x));
    const auto rank_scalar = std::make_shared<op::v0::Squeeze>(rank_1d);
    return std::make_shared<op::v4::Range>(i64_scalar(0), rank_scalar, i64_scalar(1), element::i64);
}

// Axes given at run time, where an empty list means all axes: the first n values of
// concat(axes, [0, rank)) with n the number of axes, or rank when there are none.
Output<Node> runtime_axes(const Output<Node>& axes, const Output<Node>& x) {
    const auto given = std::make_shared<op::v0::Convert>(axes, element::i64);
    const auto all = all_axes(x);
    const auto count = std::make_shared<op::v3::ShapeOf>(given);
    const auto rank = std::make_shared<op::v3::ShapeOf>(all);
    const auto none = std::make_shared<op::v1::Equal>(count, i64_const({0}));
    const auto stop = std::make_shared<op::v1::Select>(none, rank, count);
    const auto both = std::make_shared<op::v0::Concat>(OutputVector{given, all}, 0);
    return std::make_shared<op::v8::Slice>(both, i64_const({0}), stop, i64_const({1}));
}

// The axes of a reduction: an input from `input_opset` on, an attribute before; none given
// means all axes, or no reduction at all with noop_with_empty_axes.
template <class Reduce, int InputOpset>
Output<Node> reduce_with(const NodeContext& ctx, const Output<Node>& x) {
    const bool keep = ctx.get_int("keepdims", 1) != 0;
    const bool noop = ctx.get_int("noop_with_empty_axes", 0) != 0;
    Output<Node> axes;
    if (ctx.opset() >= InputOpset) {
        if (ctx.has_input(1)) {
            const auto& given = ctx.input(1);
            const auto& shape = given.get_partial_shape();
            const bool empty = shape.is_static() && shape_size(shape.to_shape()) == 0;
            if (!empty)
                axes = shape.is_static() || noop ? given : runtime_axes(given, x);
        }
    } else if (ctx.has_attr("axes")) {
        axes = i64_const(ctx.get_ints("axes"));
    }
    if (!axes.get_node()) {
        if (noop)
            return x;
        axes = all_axes(x);
    }
    return std::make_shared<Reduce>(x, axes, keep);
}

template <class Reduce, int InputOpset = 18>
OutputVector reduce(const NodeContext& ctx) {
    return {reduce_with<Reduce, InputOpset>(ctx, ctx.input(0))};
}

// Max and min of booleans are their or and and.
template <class Reduce, class BooleanReduce>
OutputVector reduce_extremum(const NodeContext& ctx) {
    if (ctx.input(0).get_element_type() == element::boolean)
        return reduce<BooleanReduce>(ctx);
    return reduce<Reduce>(ctx);
}

OutputVector reduce_l1(const NodeContext& ctx) {
    return {reduce_with<op::v1::ReduceSum, 18>(ctx, std::make_shared<op::v0::Abs>(ctx.input(0)))};
}

OutputVector reduce_sum_square(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    return {reduce_with<op::v1::ReduceSum, 18>(ctx, std::make_shared<op::v1::Multiply>(x, x))};
}

OutputVector reduce_log_sum(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Log>(reduce_with<op::v1::ReduceSum, 18>(ctx, ctx.input(0)))};
}

OutputVector reduce_log_sum_exp(const NodeContext& ctx) {
    const auto sum = reduce_with<op::v1::ReduceSum, 18>(ctx, std::make_shared<op::v0::Exp>(ctx.input(0)));
    return {std::make_shared<op::v0::Log>(sum)};
}

// The k of TopK as a scalar.
Output<Node> scalar_k(const NodeContext& ctx) {
    if (ctx.opset() < 10)
        return i64_scalar(ctx.get_int("k", 1));
    return std::make_shared<op::v1::Reshape>(ctx.input(1), i64_const({}), false);
}

OutputVector topk(const NodeContext& ctx) {
    const bool largest = ctx.get_int("largest", 1) != 0, sorted = ctx.get_int("sorted", 1) != 0;
    const auto topk = std::make_shared<op::v11::TopK>(
        ctx.input(0), scalar_k(ctx), ctx.get_int("axis", -1), largest ? op::TopKMode::MAX : op::TopKMode::MIN,
        sorted ? op::TopKSortType::SORT_VALUES : op::TopKSortType::NONE, element::i64, true);
    return {topk->output(0), topk->output(1)};
}

OutputVector range(const NodeContext& ctx) {
    // Bounds of one element in a 1-D tensor (as function bodies produce them) count as scalars.
    const auto scalar = [&](size_t i) -> Output<Node> {
        const auto& x = ctx.input(i);
        if (x.get_partial_shape().rank().compatible(0))
            return x;
        return std::make_shared<op::v1::Reshape>(x, i64_const({}), false);
    };
    return {std::make_shared<op::v4::Range>(scalar(0), scalar(1), scalar(2), ctx.input(0).get_element_type())};
}

}  // namespace

void add_math_translators(TranslatorTable& table) {
    table["Add"] = binary<op::v1::Add>;
    table["Sub"] = binary<op::v1::Subtract>;
    table["Mul"] = binary<op::v1::Multiply>;
    table["Div"] = div;
    table["Pow"] = pow;
    table["Mod"] = mod;
    table["Equal"] = binary<op::v1::Equal>;
    table["Greater"] = binary<op::v1::Greater>;
    table["Less"] = binary<op::v1::Less>;
    table["GreaterOrEqual"] = binary<op::v1::GreaterEqual>;
    table["LessOrEqual"] = binary<op::v1::LessEqual>;
    table["And"] = binary<op::v1::LogicalAnd>;
    table["Or"] = binary<op::v1::LogicalOr>;
    table["Xor"] = binary<op::v1::LogicalXor>;
    table["Max"] = variadic<op::v1::Maximum>;
    table["Min"] = variadic<op::v1::Minimum>;
    table["Sum"] = variadic<op::v1::Add>;
    table["Mean"] = mean;
    table["Not"] = unary<op::v1::LogicalNot>;
    table["Abs"] = unary<op::v0::Abs>;
    table["Neg"] = unary<op::v0::Negative>;
    table["Exp"] = unary<op::v0::Exp>;
    table["Log"] = unary<op::v0::Log>;
    table["Sqrt"] = unary<op::v0::Sqrt>;
    table["Relu"] = unary<op::v0::Relu>;
    table["Sigmoid"] = unary<op::v0::Sigmoid>;
    table["Tanh"] = unary<op::v0::Tanh>;
    table["Erf"] = unary<op::v0::Erf>;
    table["Floor"] = unary<op::v0::Floor>;
    table["Ceil"] = unary<op::v0::Ceiling>;
    table["Sin"] = unary<op::v0::Sin>;
    table["Cos"] = unary<op::v0::Cos>;
    table["Softplus"] = unary<op::v4::SoftPlus>;
    table["Mish"] = unary<op::v4::Mish>;
    table["HardSwish"] = unary<op::v4::HSwish>;
    table["Identity"] = identity;
    table["Reciprocal"] = reciprocal;
    table["Elu"] = elu;
    table["Selu"] = selu;
    table["LeakyRelu"] = leaky_relu;
    table["HardSigmoid"] = hard_sigmoid;
    table["Gelu"] = gelu;
    table["PRelu"] = prelu;
    table["Clip"] = clip;
    table["MatMul"] = matmul;
    table["Gemm"] = gemm;
    table["Softmax"] = softmax<false>;
    table["LogSoftmax"] = softmax<true>;
    table["ReduceSum"] = reduce<op::v1::ReduceSum, 13>;
    table["ReduceMean"] = reduce<op::v1::ReduceMean>;
    table["ReduceMax"] = reduce_extremum<op::v1::ReduceMax, op::v1::ReduceLogicalOr>;
    table["ReduceMin"] = reduce_extremum<op::v1::ReduceMin, op::v1::ReduceLogicalAnd>;
    table["ReduceProd"] = reduce<op::v1::ReduceProd>;
    table["ReduceL2"] = reduce<op::v4::ReduceL2>;
    table["ReduceL1"] = reduce_l1;
    table["ReduceSumSquare"] = reduce_sum_square;
    table["ReduceLogSum"] = reduce_log_sum;
    table["ReduceLogSumExp"] = reduce_log_sum_exp;
    table["TopK"] = topk;
    table["Range"] = range;
}

// Shared with the shape translators.
Output<Node> flatten(const Output<Node>& x, int64_t axis) { return flatten_to_2d(x, axis); }

}  // namespace qx::onnx_fe
