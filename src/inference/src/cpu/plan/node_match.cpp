/*
 * Shared graph-matching rules used by the fusions and the compile-time passes. They recognise
 * constants and f32 scalars, find a node's single non-Result reader, and test ShapeOf and static
 * views. They extract the per-channel constant an element-wise Add or Multiply applies, and test
 * shapes that are static except for the first axis.
 */
#include "node_match.hpp"

#include "quorvix/op/result.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"

namespace qx::cpu::plan {

const op::v0::Constant* as_constant(const Output<Node>& value) {
    // The constant test comes before the cast, so a non-constant node gives null rather than a bad
    // pointer.
    return op::util::is_constant(value.get_node()) ? static_cast<const op::v0::Constant*>(value.get_node()) : nullptr;
}

std::optional<float> scalar_f32(const Output<Node>& value) {
    const auto* constant = as_constant(value);
    // One element of any rank counts, so a {1,1,1} f32 constant yields its single value.
    if (!constant || constant->get_element_type() != element::f32 || shape_size(constant->get_shape()) != 1)
        return std::nullopt;
    return constant->get_data_ptr<float>()[0];
}

Node* sole_reader(const Node& node) {
    if (node.get_output_size() != 1)
        return nullptr;
    const auto readers = node.output(0).get_target_inputs();
    if (readers.size() != 1)
        return nullptr;
    Node* next = readers.begin()->get_node();
    // A Result reader gives null, so a node whose value leaves the model is never treated as
    // having a fusible successor.
    return is_type<op::v0::Result>(next) ? nullptr : next;
}

std::vector<float> channel_values(const Node& node, const Output<Node>& value, size_t axis) {
    const auto* autob = dynamic_cast<const op::util::BinaryElementwiseArithmetic*>(&node);
    if (!autob || autob->get_autob().m_type != op::AutoBroadcastType::NUMPY || node.get_output_size() != 1)
        return {};
    const Output<Node> other = node.input_value(0) == value ? node.input_value(1) : node.input_value(0);
    const auto* constant = as_constant(other);
    const PartialShape& out = value.get_partial_shape();
    if (!constant || constant->get_element_type() != element::f32 || out.rank().is_dynamic() ||
        axis >= out.size() || out[axis].is_dynamic() || node.get_output_partial_shape(0) != out)
        return {};
    const Shape& shape = constant->get_shape();
    const auto channels = static_cast<size_t>(out[axis].get_length());
    const float* data = constant->get_data_ptr<float>();
    if (shape_size(shape) == 1)
        return std::vector<float>(channels, data[0]);
    if (shape.size() > out.size())
        return {};
    // Numpy broadcasting aligns shapes from the right. For an output {N,C,H,W} with axis 1, a
    // constant {C,1,1} gives shift 1 and axis 1 must be C. The values are then read as C
    // contiguous floats.
    const size_t shift = out.size() - shape.size();
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] != (i + shift == axis ? channels : 1))
            return {};
    return std::vector<float>(data, data + channels);
}

bool static_but_batch(const PartialShape& shape) {
    // A rank-0 shape has no batch axis, so it is rejected.
    if (shape.rank().is_dynamic() || shape.size() == 0)
        return false;
    for (size_t i = 1; i < shape.size(); ++i)
        if (shape[i].is_dynamic())
            return false;
    return true;
}

bool f32_static_but_batch(const Output<Node>& value) {
    return value.get_element_type() == element::f32 && static_but_batch(value.get_partial_shape());
}

Shape with_batch(const PartialShape& shape, size_t batch) {
    Shape out;
    for (size_t i = 0; i < shape.size(); ++i)
        out.push_back(shape[i].is_static() ? static_cast<size_t>(shape[i].get_length()) : batch);
    return out;
}

bool is_shape_of(const Node& node) {
    return is_type<op::v0::ShapeOf>(&node) || is_type<op::v3::ShapeOf>(&node);
}

bool is_static_view(const Node& node) {
    // Equal element types and element counts ensure the output can reuse the input's bytes
    // unchanged.
    return node.has_trait(OpTrait::view) && node.get_output_size() == 1 && node.get_output_partial_shape(0).is_static() &&
           node.get_input_partial_shape(0).is_static() &&
           node.get_output_element_type(0) == node.get_input_element_type(0) &&
           shape_size(node.get_output_shape(0)) == shape_size(node.get_input_shape(0));
}

}  // namespace qx::cpu::plan
