/*
 * Reads the values of a node's input when its source yields a constant, either as int64 or double
 * vectors or, for f32, as a pointer into the constant's own memory when the evaluation tensor is
 * that memory. The owner out-parameter ties anything derived from that pointer to the constant's
 * buffer.
 */
#include "constant_input.hpp"

#include <typeinfo>

#include "quorvix/base/tensor.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::op::util {

std::optional<std::vector<int64_t>> constant_integers(const Node& node, size_t input) {
    const auto constant = qx::util::get_constant_from_source(node.input_value(input));
    if (!constant)
        return std::nullopt;
    return constant->cast_vector<int64_t>();
}

std::optional<std::vector<double>> constant_reals(const Node& node, size_t input) {
    const auto constant = qx::util::get_constant_from_source(node.input_value(input));
    if (!constant)
        return std::nullopt;
    return constant->cast_vector<double>();
}

const float* constant_f32(const Node& node, size_t input, const Tensor& value, std::shared_ptr<const void>& owner) {
    // Cleared first, so every null return leaves no stale owner behind.
    owner = nullptr;
    const auto* c = dynamic_cast<const v0::Constant*>(node.get_input_node_ptr(input));
    // The pointer comparison shows that value is the constant's own data rather than a copy or
    // some other tensor.
    if (!c || value.get_element_type() != element::f32 || c->get_data_ptr() != value.data())
        return nullptr;
    // Only a buffer whose dynamic type is exactly AlignedBuffer, not a derived type, becomes the
    // owner. For any other buffer the data pointer is still returned and owner stays null.
    if (typeid(*c->get_buffer()) == typeid(AlignedBuffer))
        owner = c->get_buffer();
    return static_cast<const float*>(value.data());
}

}  // namespace qx::op::util
