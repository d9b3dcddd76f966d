// Translators of shape, layout, indexing, constant and type operators.
#include <limits>

#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/tile.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/op/variadic_split.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

// The integer list of input `index` or of the attribute `name`; empty when absent.
template <From Source>
Output<Node> ints_arg(const NodeContext& ctx, size_t index, const std::string& name) {
    // The branch is chosen at compile time. An absent input or attribute yields a default Output
    // whose get_node() is null, and callers test for that to fall back to their default.
    if constexpr (Source == From::input)
        return ctx.has_input(index) ? as_i64(ctx.input(index)) : Output<Node>();
    return ctx.has_attr(name) ? i64_const(ctx.get_ints(name)) : Output<Node>();
}

// The third argument is true exactly when allowzero is 0 or absent. That is the ONNX case where a
// 0 in the target shape copies the input's dimension instead of making an empty one.
Output<Node> reshape_to(const NodeContext& ctx, const Output<Node>& shape) {
    return std::make_shared<op::v1::Reshape>(ctx.input(0), shape, ctx.get_int("allowzero", 0) == 0);
}

// Before opset 5 the target shape is the attribute shape; reshape_v5 takes it from input 1,
// converted to i64.
OutputVector reshape_v1(const NodeContext& ctx) { return {reshape_to(ctx, i64_const(ctx.get_ints("shape")))}; }

OutputVector reshape_v5(const NodeContext& ctx) { return {reshape_to(ctx, as_i64(ctx.input(1)))}; }

OutputVector flatten_op(const NodeContext& ctx) { return {flatten(ctx.input(0), ctx.get_int("axis", 1))}; }

OutputVector transpose(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    std::vector<int64_t> perm = ctx.get_ints("perm");
    // An empty perm means reversing the axes, which needs a static rank: rank 3 gives perm {2, 1,
    // 0}. An unknown rank is refused, naming the node.
    if (perm.empty()) {
        const auto rank = x.get_partial_shape().rank();
        FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": reversing needs a known rank");
        for (int64_t i = rank.get_length() - 1; i >= 0; --i)
            perm.push_back(i);
    }
    return {std::make_shared<op::v1::Transpose>(x, i64_const(perm))};
}

// Registered with axes from the attribute below opset 13 and from input 1 from 13 on. Without axes
// the one-input Squeeze is built, which under ONNX removes every dimension of size 1.
template <From Axes>
OutputVector squeeze(const NodeContext& ctx) {
    const auto axes = ints_arg<Axes>(ctx, 1, "axes");
    if (!axes.get_node())
        return {std::make_shared<op::v0::Squeeze>(ctx.input(0))};
    return {std::make_shared<op::v0::Squeeze>(ctx.input(0), axes)};
}

template <From Axes>
OutputVector unsqueeze(const NodeContext& ctx) {
    const auto axes = ints_arg<Axes>(ctx, 1, "axes");
    // Unlike squeeze, axes are required here, and their absence fails conversion.
    FRONT_END_OP_CONVERSION_CHECK(axes.get_node(), ctx.where(), " needs axes");
    return {std::make_shared<op::v0::Unsqueeze>(ctx.input(0), axes)};
}

OutputVector concat(const NodeContext& ctx) {
    OutputVector parts;
    // Absent optional inputs are skipped, so the concatenation sees only the present parts, in
    // their order; the axis defaults to 0.
    for (size_t i = 0; i < ctx.input_size(); ++i)
        if (ctx.has_input(i))
            parts.push_back(ctx.input(i));
    return {std::make_shared<op::v0::Concat>(parts, ctx.get_int("axis", 0))};
}

template <From Lengths>
OutputVector split(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const int64_t axis = ctx.get_int("axis", 0);
    // The number of parts is the number of outputs the ONNX node declares.
    const auto count = static_cast<size_t>(ctx.node().output_size());
    Output<Node> lengths = ints_arg<Lengths>(ctx, 1, "split");
    if (!lengths.get_node()) {
        // Equal parts; from opset 18 the last part may be smaller.
        const auto rank = x.get_partial_shape().rank();
        if (rank.is_static()) {
            // A negative axis counts from the end, so -1 on rank 4 reads dimension 3.
            const auto& dim = x.get_partial_shape()[axis < 0 ? axis + rank.get_length() : axis];
            // Only an uneven split along a static dimension needs explicit lengths. A dimension of
            // 10 in 3 parts gives chunk (10 + 2) / 3 = 4 and lengths {4, 4, 2}, the last part
            // taking what is left, 10 - 4 * 2.
            if (dim.is_static() && dim.get_length() % static_cast<int64_t>(count) != 0) {
                const int64_t chunk = (dim.get_length() + count - 1) / count;
                std::vector<int64_t> parts(count, chunk);
                parts.back() = dim.get_length() - chunk * static_cast<int64_t>(count - 1);
                lengths = i64_const(parts);
            }
        }
        // An even split, or one along a dimension unknown at conversion, stays a plain Split into
        // count equal parts.
        if (!lengths.get_node())
            return std::make_shared<op::v1::Split>(x, i64_scalar(axis), count)->outputs();
    }
    return std::make_shared<op::v1::VariadicSplit>(x, i64_scalar(axis), lengths)->outputs();
}

// Steps of 1 unless given; every axis from the first unless axes are given.
OutputVector slice_of(const Output<Node>& x, const Output<Node>& starts, const Output<Node>& ends, const Output<Node>& axes,
                      Output<Node> steps) {
    // Default steps are built in the graph as 1 broadcast to the shape of starts. So starts [0, 2]
    // get steps [1, 1], even when starts is known only at run time.
    if (!steps.get_node())
        steps = std::make_shared<op::v3::Broadcast>(i64_scalar(1), std::make_shared<op::v3::ShapeOf>(starts));
    // Without axes, Slice applies the i-th start and end to axis i.
    if (!axes.get_node())
        return {std::make_shared<op::v8::Slice>(x, starts, ends, steps)};
    return {std::make_shared<op::v8::Slice>(x, starts, ends, steps, axes)};
}

OutputVector slice_v1(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    // Before opset 10, starts, ends and axes are attributes and there are no steps.
    const auto axes = ctx.has_attr("axes") ? i64_const(ctx.get_ints("axes")) : Output<Node>();
    return slice_of(x, i64_const(ctx.get_ints("starts")), i64_const(ctx.get_ints("ends")), axes, {});
}

OutputVector slice_v10(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto starts = as_i64(ctx.input(1));
    const auto ends = as_i64(ctx.input(2));
    // Inputs 3 (axes) and 4 (steps) are optional; absent ones become null outputs that slice_of
    // replaces by its defaults.
    const auto optional = [&](size_t index) { return ctx.has_input(index) ? as_i64(ctx.input(index)) : Output<Node>(); };
    return slice_of(x, starts, ends, optional(3), optional(4));
}

OutputVector gather(const NodeContext& ctx) {
    return {gather_checked(ctx.input(0), ctx.input(1), ctx.get_int("axis", 0))};
}

OutputVector expand(const NodeContext& ctx) {
    // Bidirectional broadcasting lets the target shape and the input each widen the other, as ONNX
    // Expand does: input [3, 1] with shape [1, 4] gives [3, 4].
    return {std::make_shared<op::v3::Broadcast>(ctx.input(0), as_i64(ctx.input(1)), op::BroadcastType::BIDIRECTIONAL)};
}

OutputVector tile(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Tile>(ctx.input(0), as_i64(ctx.input(1)))};
}

OutputVector shape(const NodeContext& ctx) {
    const Output<Node> shape = std::make_shared<op::v3::ShapeOf>(ctx.input(0), element::i64);
    // Without start and end, the whole i64 shape is the result.
    if (!ctx.has_attr("start") && !ctx.has_attr("end"))
        return {shape};
    // A missing end defaults to the largest int64, so the slice runs to the last dimension: for
    // shape [2, 3, 4, 5] and start 1 the result is [3, 4, 5].
    const int64_t end = ctx.get_int("end", std::numeric_limits<int64_t>::max());
    return {std::make_shared<op::v8::Slice>(shape, i64_const({ctx.get_int("start", 0)}), i64_const({end}), i64_const({1}))};
}

OutputVector size(const NodeContext& ctx) {
    const auto shape = std::make_shared<op::v3::ShapeOf>(ctx.input(0), element::i64);
    // The product of the shape along its only axis is the element count, and keep_dims false makes
    // it a scalar: [2, 3, 4] gives 24.
    return {std::make_shared<op::v1::ReduceProd>(shape, i64_scalar(0), false)};
}

// The value attribute (one element) as a scalar constant.
Output<Node> scalar_of(const std::shared_ptr<op::v0::Constant>& value) {
    // Reshaping to the empty shape makes a rank-0 tensor, so the attribute must hold exactly one
    // element.
    return std::make_shared<op::v1::Reshape>(value, i64_const({}), false);
}

OutputVector constant_of_shape(const NodeContext& ctx) {
    // Without a value attribute the fill is an f32 scalar 0, as ONNX defines; the scalar is then
    // broadcast to the shape given by input 0.
    const Output<Node> value = ctx.has_attr("value")
                                   ? scalar_of(ctx.get_tensor("value"))
                                   : Output<Node>(std::make_shared<op::v0::Constant>(element::f32, Shape{}, std::vector<float>{0}));
    return {std::make_shared<op::v3::Broadcast>(value, as_i64(ctx.input(0)))};
}

OutputVector where(const NodeContext& ctx) {
    return {std::make_shared<op::v1::Select>(ctx.input(0), ctx.input(1), ctx.input(2))};
}

OutputVector constant(const NodeContext& ctx) {
    // The attributes are tried in this fixed order and the first present one wins. Each scalar
    // form gives a rank-0 constant and each list form a 1-D one of its length.
    if (ctx.has_attr("value"))
        return {ctx.get_tensor("value")};
    if (ctx.has_attr("value_float"))
        return {std::make_shared<op::v0::Constant>(element::f32, Shape{}, std::vector<float>{ctx.get_float("value_float", 0)})};
    if (ctx.has_attr("value_floats")) {
        const auto values = ctx.get_floats("value_floats");
        return {std::make_shared<op::v0::Constant>(element::f32, Shape{values.size()}, values)};
    }
    if (ctx.has_attr("value_int"))
        return {i64_scalar(ctx.get_int("value_int", 0))};
    if (ctx.has_attr("value_ints"))
        return {i64_const(ctx.get_ints("value_ints"))};
    if (ctx.has_attr("value_string"))
        return {std::make_shared<op::v0::Constant>(element::string, Shape{},
                                                   std::vector<std::string>{ctx.get_string("value_string", "")})};
    // Every other form of the value is refused here, naming the node.
    FRONT_END_OP_CONVERSION_CHECK(false, ctx.where(), ": this form of constant is not supported");
    return {};
}

}  // namespace

// Each entry gives the first opset a translator serves. A model's opset picks the registered one
// with the largest such number not above it, so Squeeze at opset 11 uses the attribute form and at
// 13 or later the input form.
void add_shape_translators(TranslatorTable& table) {
    table.add("Reshape", 1, reshape_v1);
    table.add("Reshape", 5, reshape_v5);
    table.add("Flatten", 1, flatten_op);
    table.add("Transpose", 1, transpose);
    table.add("Squeeze", 1, squeeze<From::attribute>);
    table.add("Squeeze", 13, squeeze<From::input>);
    table.add("Unsqueeze", 1, unsqueeze<From::attribute>);
    table.add("Unsqueeze", 13, unsqueeze<From::input>);
    table.add("Concat", 1, concat);
    table.add("Split", 1, split<From::attribute>);
    table.add("Split", 13, split<From::input>);
    table.add("Slice", 1, slice_v1);
    table.add("Slice", 10, slice_v10);
    table.add("Gather", 1, gather);
    table.add("Expand", 1, expand);
    table.add("Tile", 1, tile);
    table.add("Shape", 1, shape);
    table.add("Size", 1, size);
    table.add("ConstantOfShape", 1, constant_of_shape);
    table.add("Where", 1, where);
    table.add("Constant", 1, constant);
}

}  // namespace qx::onnx_fe
