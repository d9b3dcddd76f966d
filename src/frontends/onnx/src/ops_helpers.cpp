/*
 * Small graph-building helpers that the ONNX translators share. Each helper takes node outputs or
 * a node context and returns new graph nodes, a flag or a pad type, and most leave their inputs
 * untouched. inlined is the exception: it rewires a body model's parameters so that the body's
 * nodes join the calling graph. gather_checked builds on dim_of. float_operation looks up another
 * operator's translator and runs it again with different inputs on the same node.
 */
#include "ops_helpers.hpp"

#include <limits>

#include "quorvix/base/except.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convert_like.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {

Output<Node> as_i64(const Output<Node>& x) { return as_type(x, element::i64); }

// Callers tell an absent input from a present one by whether the returned output has a node.
Output<Node> optional_input(const NodeContext& ctx, size_t index) {
    return ctx.has_input(index) ? ctx.input(index) : Output<Node>();
}

// The shape vector is indexed by `axis` at position 0, and the scalar index makes the result a
// scalar rather than a one-element vector.
Output<Node> dim_of(const Output<Node>& x, int64_t axis) {
    return std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x), i64_scalar(axis), i64_scalar(0));
}

// A dynamic shape gives false, so a value that may be empty at run time is treated as non-empty; a
// static [0, 3] gives true.
bool is_empty(const Output<Node>& value) {
    const auto& shape = value.get_partial_shape();
    return shape.is_static() && shape_size(shape.to_shape()) == 0;
}

// Static [1, 1] and [] both give true; [2] and any dynamic shape give false.
bool is_one_value(const Output<Node>& value) {
    const auto& shape = value.get_partial_shape();
    return shape.is_static() && shape_size(shape.to_shape()) == 1;
}

// Any string other than the three named here also falls through to EXPLICIT.
op::PadType auto_pad_of(const NodeContext& ctx) {
    const auto auto_pad = ctx.get_string("auto_pad", "NOTSET");
    if (auto_pad == "SAME_UPPER")
        return op::PadType::SAME_UPPER;
    if (auto_pad == "SAME_LOWER")
        return op::PadType::SAME_LOWER;
    if (auto_pad == "VALID")
        return op::PadType::VALID;
    return op::PadType::EXPLICIT;
}

// Example on an axis of length 5: index -2 is negative, so it becomes -2 + 5 = 3; index 7 and
// index -6 (which becomes -1) stay outside [0, 5) and reach the refusal below.
Output<Node> gather_checked(const Output<Node>& data, const Output<Node>& indices, int64_t axis) {
    const auto index = as_i64(indices);
    const auto negative = std::make_shared<op::v1::Less>(index, i64_scalar(0));
    // The shifted index is built for every index, but Select keeps it only where the index is
    // negative.
    const auto from_end = std::make_shared<op::v1::Add>(index, dim_of(data, axis));
    const auto wrapped = std::make_shared<op::v1::Select>(negative, from_end, index);
    // v1 refuses an index outside [0, length) where v8 would give zeros.
    return std::make_shared<op::v1::Gather>(data, wrapped, i64_scalar(axis));
}

// The outer values are appended after `given`, so the body's parameters must be ordered with the
// given values first and the outer values after them.
OutputVector inlined(const Body& body, OutputVector given) {
    given.insert(given.end(), body.outer.begin(), body.outer.end());
    const auto& parameters = body.model->get_parameters();
    for (size_t i = 0; i < given.size(); ++i)
        parameters.at(i)->output(0).replace(given[i]);
    OutputVector outputs;
    for (const auto& result : body.model->get_results())
        outputs.push_back(result->input_value(0));
    return outputs;
}

// Example x [2, 3, 4], axis 2: head is [2, 3], its product with the dimension kept is [6], the
// target is [6, -1], and the result is [6, 4].
Output<Node> flatten(const Output<Node>& x, int64_t axis) {
    const auto rank = x.get_partial_shape().rank();
    // A negative axis is made positive only when the rank is known; otherwise it reaches Slice
    // unchanged.
    if (axis < 0 && rank.is_static())
        axis += rank.get_length();
    // With axis 0 there are no leading dimensions, and their product is taken as 1.
    if (axis == 0)
        return std::make_shared<op::v1::Reshape>(x, i64_const({1, -1}), false);
    const auto shape = std::make_shared<op::v3::ShapeOf>(x);
    const auto head = std::make_shared<op::v8::Slice>(shape, i64_const({0}), i64_const({axis}), i64_const({1}));
    const auto first = std::make_shared<op::v1::ReduceProd>(head, i64_const({0}), true);
    const auto target = std::make_shared<op::v0::Concat>(OutputVector{first, i64_const({-1})}, 0);
    return std::make_shared<op::v1::Reshape>(x, target, false);
}

OutputVector float_operation(const NodeContext& ctx, const std::string& op_type, OutputVector inputs) {
    // Asking for the largest int64 version selects the operator's latest form.
    const int64_t latest = std::numeric_limits<int64_t>::max();
    const auto translate = translators().find("", op_type, latest);
    // The assertion fails when no translator is registered for op_type in the default ("") domain.
    QX_ASSERT(translate, "No translator of ", op_type);
    // The inner context keeps this node, so the translator reads this node's attributes, but it
    // sees the replacement inputs and the latest version.
    const NodeContext inner(ctx.node(), latest, std::move(inputs), ctx.graph());
    return translate(inner);
}

}  // namespace qx::onnx_fe
