// Translators of element-wise, activation, matrix and reduction operators.
#include <cmath>
#include <limits>

#include "ops_helpers.hpp"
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
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

// The second input as operator sets before 7 broadcast it: only with broadcast=1, aligned at `axis`.
Output<Node> legacy_operand(const NodeContext& ctx) {
    // Returns b unchanged when broadcast is 0 or there is no axis; only an explicit axis needs the
    // reshaping below, which pads b with trailing 1s so that broadcasting from the right lines its
    // first axis up with `axis` of a.
    const auto& a = ctx.input(0);
    const auto& b = ctx.input(1);
    if (ctx.get_int("broadcast", 0) == 0 || !ctx.has_attr("axis"))
        return b;
    // Both ranks must be known here, because the number of axes to append is computed from them
    // while the graph is built.
    const auto rank_a = a.get_partial_shape().rank(), rank_b = b.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank_a.is_static() && rank_b.is_static(), ctx.where(),
                                  " broadcasts with an axis over inputs of unknown rank");
    int64_t axis = ctx.get_int("axis", 0);
    // A negative axis counts from the end of a's rank; for example, -3 on a rank-4 a becomes 1.
    if (axis < 0)
        axis += rank_a.get_length();
    // Worked example: a is [N,C,H,W], b is [C] and axis is 1. The loop runs i from 1 up to 4-1=3,
    // so trailing becomes {1,2} and b becomes [C,1,1], which lines up with C.
    std::vector<int64_t> trailing;
    for (int64_t i = rank_b.get_length(); i < rank_a.get_length() - axis; ++i)
        trailing.push_back(i);
    // Nothing is appended when b already reaches the last axis of a (rank_b >= rank_a - axis), so
    // b is passed through without an extra node.
    return trailing.empty() ? b : Output<Node>(std::make_shared<op::v0::Unsqueeze>(b, i64_const(trailing)));
}

template <class Op>
OutputVector legacy_binary(const NodeContext& ctx) {
    // The second operand is adjusted before the op is built. The first input is always used as
    // given.
    const auto b = legacy_operand(ctx);
    return {std::make_shared<Op>(ctx.input(0), b)};
}

// The exponent may have another element type than the base; the result has the base's.
Output<Node> power(const Output<Node>& base, Output<Node> exponent) {
    // For example, an f32 base with an i64 exponent gets the exponent converted to f32 through
    // ConvertLike, so Power sees one element type.
    if (exponent.get_element_type() != base.get_element_type())
        exponent = std::make_shared<op::v1::ConvertLike>(exponent, base);
    return std::make_shared<op::v1::Power>(base, exponent);
}

OutputVector pow_v1(const NodeContext& ctx) {
    // Before operator set 7, the exponent goes through the same legacy broadcast handling as the
    // other binary ops.
    const auto exponent = legacy_operand(ctx);
    return {power(ctx.input(0), exponent)};
}

OutputVector pow_v7(const NodeContext& ctx) {
    const auto& base = ctx.input(0);
    return {power(base, ctx.input(1))};
}

// Integers divide with truncation.
Output<Node> divide(const Output<Node>& a, const Output<Node>& b) {
    return std::make_shared<op::v1::Divide>(a, b, false);
}

OutputVector div_v1(const NodeContext& ctx) {
    // Only the divisor is adjusted by the legacy broadcast rule; the dividend is always input 0.
    const auto b = legacy_operand(ctx);
    return {divide(ctx.input(0), b)};
}

OutputVector div_v7(const NodeContext& ctx) {
    const auto& a = ctx.input(0);
    return {divide(a, ctx.input(1))};
}

OutputVector mod(const NodeContext& ctx) {
    // fmod=1 asks for the sign of the dividend (-7 mod 3 gives -1). The default of 0 asks for the
    // sign of the divisor (-7 mod 3 gives 2), which FloorMod builds.
    if (ctx.get_int("fmod", 0) == 1)
        return {std::make_shared<op::v1::Mod>(ctx.input(0), ctx.input(1))};
    return {std::make_shared<op::v1::FloorMod>(ctx.input(0), ctx.input(1))};
}

template <class Op>
OutputVector variadic(const NodeContext& ctx) {
    // A left fold over the inputs: Max(a,b,c) becomes Maximum(Maximum(a,b),c). With a single
    // input, that input is returned with no node added.
    Output<Node> result = ctx.input(0);
    for (size_t i = 1; i < ctx.input_size(); ++i)
        result = std::make_shared<Op>(result, ctx.input(i));
    return {result};
}

OutputVector mean(const NodeContext& ctx) {
    const auto sum = variadic<op::v1::Add>(ctx)[0];
    // The sum of all inputs is divided by their count as a scalar in the sum's element type; three
    // inputs give sum / 3.
    return {std::make_shared<op::v1::Divide>(sum, scalar_like(sum, static_cast<double>(ctx.input_size())))};
}

OutputVector identity(const NodeContext& ctx) { return {ctx.input(0)}; }

OutputVector reciprocal(const NodeContext& ctx) {
    // Builds 1 / x, with the 1 made in x's element type.
    return {std::make_shared<op::v1::Divide>(scalar_like(ctx.input(0), 1.0), ctx.input(0))};
}

OutputVector elu(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Elu>(ctx.input(0), ctx.get_float("alpha", 1.0f))};
}

OutputVector selu(const NodeContext& ctx) {
    // SELU is built as gamma * Elu(x, alpha). Each default applies only when its attribute is
    // absent.
    const auto elu = std::make_shared<op::v0::Elu>(ctx.input(0), ctx.get_float("alpha", 1.67326319217681884765625f));
    return {std::make_shared<op::v1::Multiply>(elu, scalar_like(ctx.input(0), ctx.get_float("gamma", 1.05070102214813232421875f)))};
}

OutputVector leaky_relu(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    // Built as Select(x < 0, alpha * x, x). With alpha 0.01, x = -2 gives -0.02 and x = 3 stays 3;
    // x = 0 takes the x branch.
    const auto negative = std::make_shared<op::v1::Less>(x, scalar_like(x, 0.0));
    const auto scaled = std::make_shared<op::v1::Multiply>(x, scalar_like(x, ctx.get_float("alpha", 0.01f)));
    return {std::make_shared<op::v1::Select>(negative, scaled, x)};
}

OutputVector hard_sigmoid(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    // alpha and beta become scalars in x's element type, so that HardSigmoid's parameters match
    // its input.
    return {std::make_shared<op::v0::HardSigmoid>(x, scalar_like(x, ctx.get_float("alpha", 0.2f)),
                                                  scalar_like(x, ctx.get_float("beta", 0.5f)))};
}

OutputVector gelu(const NodeContext& ctx) {
    // Only the exact string "tanh" selects the tanh approximation; "none" and any other value fall
    // back to ERF.
    const auto mode = ctx.get_string("approximate", "none") == "tanh" ? op::GeluApproximationMode::TANH
                                                                      : op::GeluApproximationMode::ERF;
    return {std::make_shared<op::v7::Gelu>(ctx.input(0), mode)};
}

OutputVector clip_v1(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    // A missing min or max defaults to the largest finite float on that side, so that side does
    // not bound f32 values.
    const double lowest = -std::numeric_limits<float>::max(), highest = std::numeric_limits<float>::max();
    return {std::make_shared<op::v0::Clamp>(x, ctx.get_float("min", lowest), ctx.get_float("max", highest))};
}

OutputVector clip_v11(const NodeContext& ctx) {
    Output<Node> result = ctx.input(0);
    // From operator set 11 the bounds are optional tensor inputs, so they are applied as Maximum
    // and then Minimum rather than as Clamp's fixed attributes. Because Minimum runs last, min=5,
    // max=2 and x=3 give max(3,5)=5, then min(5,2)=2.
    if (ctx.has_input(1))
        result = std::make_shared<op::v1::Maximum>(result, ctx.input(1));
    if (ctx.has_input(2))
        result = std::make_shared<op::v1::Minimum>(result, ctx.input(2));
    return {result};
}

OutputVector matmul(const NodeContext& ctx) { return {std::make_shared<op::v0::MatMul>(ctx.input(0), ctx.input(1))}; }

OutputVector gemm(const NodeContext& ctx) {
    // transA and transB are true for any nonzero value and map onto MatMul's transpose flags, so
    // no separate transpose node is made.
    Output<Node> product = std::make_shared<op::v0::MatMul>(ctx.input(0), ctx.input(1), ctx.get_int("transA", 0) != 0,
                                                            ctx.get_int("transB", 0) != 0);
    const float alpha = ctx.get_float("alpha", 1.0f), beta = ctx.get_float("beta", 1.0f);
    // The scaling node is added only when alpha differs from 1. For alpha=2 the result is product
    // * 2 in the product's element type.
    if (alpha != 1.0f)
        product = std::make_shared<op::v1::Multiply>(product, scalar_like(product, alpha));
    // C is optional. Without it, beta is read but has no effect.
    if (!ctx.has_input(2))
        return {product};
    Output<Node> c = ctx.input(2);
    if (beta != 1.0f)
        c = std::make_shared<op::v1::Multiply>(c, scalar_like(c, beta));
    // C, scaled by beta when beta is not 1, is added to the product, and the Add broadcasts C
    // against the product's shape.
    return {std::make_shared<op::v1::Add>(product, c)};
}

template <bool Log>
Output<Node> make_softmax(const Output<Node>& x, int64_t axis) {
    // Log is a template constant, so each instantiation always returns the same kind of node.
    if (Log)
        return std::make_shared<op::v5::LogSoftmax>(x, axis);
    return std::make_shared<op::v8::Softmax>(x, axis);
}

// Before operator set 13, over the rows of the input seen as a matrix (flatten at `axis`).
template <bool Log>
OutputVector softmax_v1(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    // With axis 1, a [2,3,4] input is normalised as 2 rows of 12 values, not per axis.
    const auto flat = flatten(x, ctx.get_int("axis", 1));
    // The result is reshaped back to x's original shape, taken at run time from ShapeOf, so
    // dynamic dimensions survive the round trip.
    return {std::make_shared<op::v1::Reshape>(make_softmax<Log>(flat, 1), std::make_shared<op::v3::ShapeOf>(x), false)};
}

template <bool Log>
OutputVector softmax_v13(const NodeContext& ctx) {
    // From operator set 13 the default axis is -1, the last one, and no flattening takes place.
    return {make_softmax<Log>(ctx.input(0), ctx.get_int("axis", -1))};
}

// All axes of x: [0, rank).
Output<Node> all_axes(const Output<Node>& x) {
    const auto rank = x.get_partial_shape().rank();
    // For a known rank the axes become a constant: rank 3 gives [0,1,2], and rank 0 gives an empty
    // list.
    if (rank.is_static()) {
        std::vector<int64_t> axes(rank.get_length());
        for (size_t i = 0; i < axes.size(); ++i)
            axes[i] = static_cast<int64_t>(i);
        return i64_const(axes);
    }
    // For an unknown rank, ShapeOf of ShapeOf(x) is a one-element tensor holding the rank. It is
    // squeezed to a scalar so that it can serve as Range's stop.
    const auto rank_1d = std::make_shared<op::v3::ShapeOf>(std::make_shared<op::v3::ShapeOf>(x));
    const auto rank_scalar = std::make_shared<op::v0::Squeeze>(rank_1d);
    return std::make_shared<op::v4::Range>(i64_scalar(0), rank_scalar, i64_scalar(1), element::i64);
}

// Axes given at run time, where an empty list means all axes: the first n values of
// concat(axes, [0, rank)) with n the number of axes, or rank when there are none.
Output<Node> runtime_axes(const Output<Node>& axes, const Output<Node>& x) {
    // Worked example for axes [2] on a rank-4 x: count=[1], so stop=[1], both=[2,0,1,2,3] and the
    // slice gives [2]. For empty axes, count=[0], so stop=[4] and the slice gives [0,1,2,3].
    const auto given = std::make_shared<op::v0::Convert>(axes, element::i64);
    const auto all = all_axes(x);
    const auto count = std::make_shared<op::v3::ShapeOf>(given);
    const auto rank = std::make_shared<op::v3::ShapeOf>(all);
    const auto none = std::make_shared<op::v1::Equal>(count, i64_const({0}));
    const auto stop = std::make_shared<op::v1::Select>(none, rank, count);
    const auto both = std::make_shared<op::v0::Concat>(OutputVector{given, all}, 0);
    return std::make_shared<op::v8::Slice>(both, i64_const({0}), stop, i64_const({1}));
}

// The reduction of x over the node's axes (an attribute in the older operator sets, an input in
// the newer ones, from 13 for ReduceSum and 18 for the others); none given means all axes, or no
// reduction at all with noop_with_empty_axes.
template <class Reduce, From Axes>
Output<Node> reduce_with(const NodeContext& ctx, const Output<Node>& x) {
    // keepdims defaults to 1, so reduced axes stay as size 1 unless the node sets it to 0.
    const bool keep = ctx.get_int("keepdims", 1) != 0;
    const bool noop = ctx.get_int("noop_with_empty_axes", 0) != 0;
    Output<Node> axes;
    if constexpr (Axes == From::input) {
        // An absent axes input, or one that is_empty reports as empty, leaves axes unset; the
        // all-axes or no-op choice below then handles it.
        if (ctx.has_input(1) && !is_empty(ctx.input(1))) {
            const auto& given = ctx.input(1);
            // Axes of static shape are used as given. Dynamic ones go through runtime_axes, which
            // turns an empty list at run time into all axes; this step is skipped with
            // noop_with_empty_axes, where an empty list must not mean all axes.
            axes = given.get_partial_shape().is_static() || noop ? given : runtime_axes(given, x);
        }
    } else if (ctx.has_attr("axes")) {
        axes = i64_const(ctx.get_ints("axes"));
    }
    // An unset axes node means no axes came from either the attribute or the input.
    if (!axes.get_node()) {
        if (noop)
            return x;
        axes = all_axes(x);
    }
    return std::make_shared<Reduce>(x, axes, keep);
}

template <class Reduce, From Axes>
OutputVector reduce(const NodeContext& ctx) {
    return {reduce_with<Reduce, Axes>(ctx, ctx.input(0))};
}

// Max and min of booleans are their or and and.
template <class Reduce, class BooleanReduce, From Axes>
OutputVector reduce_extremum(const NodeContext& ctx) {
    // The choice is made once at conversion from the input's static element type. ReduceMax over
    // booleans is true where any element is true.
    if (ctx.input(0).get_element_type() == element::boolean)
        return reduce<BooleanReduce, Axes>(ctx);
    return reduce<Reduce, Axes>(ctx);
}

template <From Axes>
OutputVector reduce_l1(const NodeContext& ctx) {
    // L1 is the sum of absolute values, using the same axes and keepdims handling as the other
    // reductions.
    return {reduce_with<op::v1::ReduceSum, Axes>(ctx, std::make_shared<op::v0::Abs>(ctx.input(0)))};
}

template <From Axes>
OutputVector reduce_sum_square(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    // The sum of squares is built as x * x before the reduction.
    return {reduce_with<op::v1::ReduceSum, Axes>(ctx, std::make_shared<op::v1::Multiply>(x, x))};
}

template <From Axes>
OutputVector reduce_log_sum(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Log>(reduce_with<op::v1::ReduceSum, Axes>(ctx, ctx.input(0)))};
}

template <From Axes>
OutputVector reduce_log_sum_exp(const NodeContext& ctx) {
    // exp is applied element-wise before summing, and the log after, so both share the axes of the
    // single ReduceSum.
    const auto sum = reduce_with<op::v1::ReduceSum, Axes>(ctx, std::make_shared<op::v0::Exp>(ctx.input(0)));
    return {std::make_shared<op::v0::Log>(sum)};
}

// The k of TopK as a scalar: an attribute before operator set 10, an input from then on.
template <From K>
OutputVector topk(const NodeContext& ctx) {
    // largest=0 selects the smallest k. sorted=0 leaves the order of the k results to TopK (NONE).
    const bool largest = ctx.get_int("largest", 1) != 0, sorted = ctx.get_int("sorted", 1) != 0;
    const auto& x = ctx.input(0);
    Output<Node> k;
    if constexpr (K == From::input)
        k = std::make_shared<op::v1::Reshape>(ctx.input(1), i64_const({}), false);
    else
        k = i64_scalar(ctx.get_int("k", 1));
    // Indices are produced as i64 along the node's axis, which defaults to -1, the last axis.
    const auto topk = std::make_shared<op::v11::TopK>(
        x, k, ctx.get_int("axis", -1), largest ? op::TopKMode::MAX : op::TopKMode::MIN,
        sorted ? op::TopKSortType::SORT_VALUES : op::TopKSortType::NONE, element::i64, true);
    // Both outputs are returned in order: values first, then indices.
    return {topk->output(0), topk->output(1)};
}

OutputVector range(const NodeContext& ctx) {
    // Bounds of one element in a 1-D tensor (as function bodies produce them) count as scalars.
    const auto scalar = [&](size_t i) -> Output<Node> {
        const auto& x = ctx.input(i);
        // compatible(0) also holds for an unknown rank, so a bound of dynamic rank is passed on
        // unchanged and is not reshaped.
        if (x.get_partial_shape().rank().compatible(0))
            return x;
        return std::make_shared<op::v1::Reshape>(x, i64_const({}), false);
    };
    // The element type of the output is taken from the start input.
    return {std::make_shared<op::v4::Range>(scalar(0), scalar(1), scalar(2), ctx.input(0).get_element_type())};
}

}  // namespace

// The number in each entry is the operator set from which its translator applies. A later entry
// for the same name takes over from that set on; for example, Add uses legacy_binary for sets 1 to
// 6 and binary from 7.
void add_math_translators(TranslatorTable& table) {
    // Before operator set 7 the second input broadcasts only when asked to.
    table.add("Add", 1, legacy_binary<op::v1::Add>);
    table.add("Add", 7, binary<op::v1::Add>);
    table.add("Sub", 1, legacy_binary<op::v1::Subtract>);
    table.add("Sub", 7, binary<op::v1::Subtract>);
    table.add("Mul", 1, legacy_binary<op::v1::Multiply>);
    table.add("Mul", 7, binary<op::v1::Multiply>);
    table.add("Div", 1, div_v1);
    table.add("Div", 7, div_v7);
    table.add("Pow", 1, pow_v1);
    table.add("Pow", 7, pow_v7);
    table.add("PRelu", 1, legacy_binary<op::v0::PRelu>);
    table.add("PRelu", 7, binary<op::v0::PRelu>);
    table.add("Equal", 1, legacy_binary<op::v1::Equal>);
    table.add("Equal", 7, binary<op::v1::Equal>);
    table.add("Greater", 1, legacy_binary<op::v1::Greater>);
    table.add("Greater", 7, binary<op::v1::Greater>);
    table.add("Less", 1, legacy_binary<op::v1::Less>);
    table.add("Less", 7, binary<op::v1::Less>);
    table.add("And", 1, legacy_binary<op::v1::LogicalAnd>);
    table.add("And", 7, binary<op::v1::LogicalAnd>);
    table.add("Or", 1, legacy_binary<op::v1::LogicalOr>);
    table.add("Or", 7, binary<op::v1::LogicalOr>);
    table.add("Xor", 1, legacy_binary<op::v1::LogicalXor>);
    table.add("Xor", 7, binary<op::v1::LogicalXor>);
    // These two comparisons exist only in the later broadcast form, so they have a single plain
    // binary entry.
    table.add("GreaterOrEqual", 1, binary<op::v1::GreaterEqual>);
    table.add("LessOrEqual", 1, binary<op::v1::LessEqual>);
    table.add("Mod", 1, mod);
    table.add("Max", 1, variadic<op::v1::Maximum>);
    table.add("Min", 1, variadic<op::v1::Minimum>);
    table.add("Sum", 1, variadic<op::v1::Add>);
    // Max, Min and Sum fold their inputs directly, while Mean adds a division by the input count.
    table.add("Mean", 1, mean);
    table.add("Not", 1, unary<op::v1::LogicalNot>);
    table.add("Abs", 1, unary<op::v0::Abs>);
    table.add("Neg", 1, unary<op::v0::Negative>);
    table.add("Exp", 1, unary<op::v0::Exp>);
    table.add("Log", 1, unary<op::v0::Log>);
    table.add("Sqrt", 1, unary<op::v0::Sqrt>);
    table.add("Relu", 1, unary<op::v0::Relu>);
    table.add("Sigmoid", 1, unary<op::v0::Sigmoid>);
    table.add("Tanh", 1, unary<op::v0::Tanh>);
    table.add("Erf", 1, unary<op::v0::Erf>);
    table.add("Floor", 1, unary<op::v0::Floor>);
    table.add("Ceil", 1, unary<op::v0::Ceiling>);
    table.add("Sin", 1, unary<op::v0::Sin>);
    table.add("Cos", 1, unary<op::v0::Cos>);
    // These activations map one-to-one onto single-input ops.
    table.add("Softplus", 1, unary<op::v4::SoftPlus>);
    table.add("Mish", 1, unary<op::v4::Mish>);
    table.add("HardSwish", 1, unary<op::v4::HSwish>);
    table.add("Identity", 1, identity);
    table.add("Reciprocal", 1, reciprocal);
    table.add("Elu", 1, elu);
    table.add("Selu", 1, selu);
    table.add("LeakyRelu", 1, leaky_relu);
    table.add("HardSigmoid", 1, hard_sigmoid);
    table.add("Gelu", 1, gelu);
    // Clip reads its bounds from attributes before set 11 and from optional inputs from set 11.
    table.add("Clip", 1, clip_v1);
    table.add("Clip", 11, clip_v11);
    table.add("MatMul", 1, matmul);
    table.add("Gemm", 1, gemm);
    // The bool argument selects LogSoftmax (true) or Softmax (false) within the shared
    // translators.
    table.add("Softmax", 1, softmax_v1<false>);
    table.add("Softmax", 13, softmax_v13<false>);
    table.add("LogSoftmax", 1, softmax_v1<true>);
    table.add("LogSoftmax", 13, softmax_v13<true>);
    table.add("ReduceSum", 1, reduce<op::v1::ReduceSum, From::attribute>);
    table.add("ReduceSum", 13, reduce<op::v1::ReduceSum, From::input>);
    table.add("ReduceMean", 1, reduce<op::v1::ReduceMean, From::attribute>);
    table.add("ReduceMean", 18, reduce<op::v1::ReduceMean, From::input>);
    // Max and min reductions fall back to logical or and logical and when the input is boolean.
    table.add("ReduceMax", 1, reduce_extremum<op::v1::ReduceMax, op::v1::ReduceLogicalOr, From::attribute>);
    table.add("ReduceMax", 18, reduce_extremum<op::v1::ReduceMax, op::v1::ReduceLogicalOr, From::input>);
    table.add("ReduceMin", 1, reduce_extremum<op::v1::ReduceMin, op::v1::ReduceLogicalAnd, From::attribute>);
    table.add("ReduceMin", 18, reduce_extremum<op::v1::ReduceMin, op::v1::ReduceLogicalAnd, From::input>);
    table.add("ReduceProd", 1, reduce<op::v1::ReduceProd, From::attribute>);
    table.add("ReduceProd", 18, reduce<op::v1::ReduceProd, From::input>);
    table.add("ReduceL2", 1, reduce<op::v4::ReduceL2, From::attribute>);
    table.add("ReduceL2", 18, reduce<op::v4::ReduceL2, From::input>);
    // These composite reductions reuse reduce_with, so they share the axes rules of the plain
    // reductions.
    table.add("ReduceL1", 1, reduce_l1<From::attribute>);
    table.add("ReduceL1", 18, reduce_l1<From::input>);
    table.add("ReduceSumSquare", 1, reduce_sum_square<From::attribute>);
    table.add("ReduceSumSquare", 18, reduce_sum_square<From::input>);
    table.add("ReduceLogSum", 1, reduce_log_sum<From::attribute>);
    table.add("ReduceLogSum", 18, reduce_log_sum<From::input>);
    table.add("ReduceLogSumExp", 1, reduce_log_sum_exp<From::attribute>);
    table.add("ReduceLogSumExp", 18, reduce_log_sum_exp<From::input>);
    table.add("TopK", 1, topk<From::attribute>);
    table.add("TopK", 10, topk<From::input>);
    // Range has one translator for every operator set.
    table.add("Range", 1, range);
}

}  // namespace qx::onnx_fe
