#include "axis_util.hpp"

#include "quorvix/core/element_convert.hpp"
#include "quorvix/runtime/tensor.hpp"

namespace qx::op::detail {

std::optional<std::vector<int64_t>> constant_input_values(const Node& node, size_t index) {
    // A source without inputs that can evaluate itself (a constant) gives its values.
    const auto source = node.input_value(index);
    const Node* producer = source.get_node();
    if (producer->get_input_size() != 0 || !producer->has_evaluate())
        return std::nullopt;
    TensorVector values(producer->get_output_size());
    if (!producer->evaluate(values, {}) || values.size() <= source.get_index())
        return std::nullopt;
    const Tensor& value = values[source.get_index()];
    if (!value || !value.get_element_type().is_integral_number())
        return std::nullopt;
    return element::cast_elements<int64_t>(value.data(), value.get_element_type(), value.get_size());
}

size_t normalize_axis(const Node& node, int64_t axis, int64_t rank) {
    NODE_VALIDATION_CHECK(&node, axis >= -rank && axis < rank, "Axis ", axis,
                          " out of the tensor rank range [", -rank, ", ", rank - 1, "].");
    return static_cast<size_t>(axis < 0 ? axis + rank : axis);
}

AxisSet normalize_axes(const Node& node, const std::vector<int64_t>& axes, int64_t rank) {
    AxisSet normalized;
    for (const int64_t axis : axes)
        normalized.insert(normalize_axis(node, axis, rank));
    return normalized;
}

std::optional<AxisSet> axes_from_tensor(const Tensor& axes, size_t rank) {
    if (!axes || !axes.get_element_type().is_integral_number())
        return std::nullopt;
    AxisSet normalized;
    const auto signed_rank = static_cast<int64_t>(rank);
    for (const int64_t axis : element::cast_elements<int64_t>(axes.data(), axes.get_element_type(), axes.get_size())) {
        if (axis < -signed_rank || axis >= signed_rank)
            return std::nullopt;
        normalized.insert(static_cast<size_t>(axis < 0 ? axis + signed_rank : axis));
    }
    return normalized;
}

Output<Node> make_axes_constant(const std::vector<int64_t>& axes) {
    QX_THROW("Setting the axes of ", axes.size(), " needs constants");
}

void validate_axes_input(const Node& node, size_t index, const char* what) {
    const auto& type = node.get_input_element_type(index);
    NODE_VALIDATION_CHECK(&node, type.is_dynamic() || type.is_integral_number(), what,
                          " input must have an integer element type. Got: ", type, ".");
    const auto& shape = node.get_input_partial_shape(index);
    NODE_VALIDATION_CHECK(&node, shape.rank().compatible(0) || shape.rank().compatible(1), what,
                          " input must be a scalar or a 1D tensor. Got: ", shape, ".");
}

}  // namespace qx::op::detail
