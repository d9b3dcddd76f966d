/*
 * Helpers that read, check and normalize axis operands of graph nodes: integer values taken from
 * an input that folds to a constant, axes checked against a rank and mapped to non-negative
 * indices, either failing node validation or returning nullopt, plus an i64 constant built from
 * axes and a check of an axes input's element type and rank.
 */
#include "axis_util.hpp"

#include "quorvix/core/axes.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::op::detail {

// Yields nullopt, not an error, when no constant is found for the input or its element type is not
// an integer, so float axes are never truncated.
std::optional<std::vector<int64_t>> constant_input_values(const Node& node, size_t index) {
    const auto constant = qx::util::get_constant_from_source(node.input_value(index));
    if (!constant || !constant->get_element_type().is_integral_number())
        return std::nullopt;
    return constant->cast_vector<int64_t>();
}

// Fails node validation for an axis outside [-rank, rank - 1]; an axis inside it is normalized and
// returned unsigned.
size_t normalize_axis(const Node& node, int64_t axis, int64_t rank) {
    NODE_VALIDATION_CHECK(&node, qx::util::axis_in_range(axis, rank), "Axis ", axis,
                          " out of the tensor rank range [", -rank, ", ", rank - 1, "].");
    return static_cast<size_t>(qx::util::normalize(axis, rank));
}

AxisSet normalize_axes(const Node& node, const std::vector<int64_t>& axes, int64_t rank) {
    AxisSet normalized;
    for (const int64_t axis : axes)
        normalized.insert(normalize_axis(node, axis, rank));
    return normalized;
}

// Unlike normalize_axes, an out-of-range axis gives nullopt instead of failing validation, as do
// an empty tensor and a non-integer type; any integer element type is cast to int64 first.
std::optional<AxisSet> axes_from_tensor(const Tensor& axes, size_t rank) {
    if (!axes || !axes.get_element_type().is_integral_number())
        return std::nullopt;
    AxisSet normalized;
    const auto signed_rank = static_cast<int64_t>(rank);
    for (const int64_t axis : element::cast_elements<int64_t>(axes.data(), axes.get_element_type(), axes.get_size())) {
        if (!qx::util::axis_in_range(axis, signed_rank))
            return std::nullopt;
        normalized.insert(static_cast<size_t>(qx::util::normalize(axis, signed_rank)));
    }
    return normalized;
}

Output<Node> make_axes_constant(const std::vector<int64_t>& axes) {
    return std::make_shared<v0::Constant>(element::i64, Shape{axes.size()}, axes);
}

// A dynamic element type passes, and so does a shape whose rank may still be 0 or 1.
void validate_axes_input(const Node& node, size_t index, const char* what) {
    const auto& type = node.get_input_element_type(index);
    NODE_VALIDATION_CHECK(&node, type.is_dynamic() || type.is_integral_number(), what,
                          " input must have an integer element type. Got: ", type, ".");
    const auto& shape = node.get_input_partial_shape(index);
    NODE_VALIDATION_CHECK(&node, shape.rank().compatible(0) || shape.rank().compatible(1), what,
                          " input must be a scalar or a 1D tensor. Got: ", shape, ".");
}

}  // namespace qx::op::detail
