/*
 * Infers types and shapes for reductions that return indices along one axis. The output has the
 * index element type, i32 or i64, and the input's shape with that axis removed.
 */
#include "quorvix/op/util/index_reduction.hpp"

#include "quorvix/core/attribute_visitor.hpp"

namespace qx::op::util {

IndexReduction::~IndexReduction() = default;

bool IndexReduction::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("axis", m_axis);
    visitor.on_attribute("index_element_type", m_index_element_type);
    return true;
}

void IndexReduction::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "Expected 1 input, got ", get_input_size(), ".");
    NODE_VALIDATION_CHECK(this, m_index_element_type == element::i32 || m_index_element_type == element::i64,
                          "Index element type must be i32 or i64. Got: ", m_index_element_type, ".");
    const auto& input_shape = get_input_partial_shape(0);
    // An unknown rank gives a fully dynamic output, and the axis cannot be checked yet.
    if (input_shape.rank().is_dynamic()) {
        set_output_type(0, m_index_element_type, PartialShape::dynamic());
        return;
    }
    const auto rank = static_cast<uint64_t>(input_shape.rank().get_length());
    // Example: rank 3 with axis 1 turns the shape {2, 5, 7} into {2, 7}, while axis 3 fails this
    // check.
    NODE_VALIDATION_CHECK(this, m_axis < rank, "Reduction axis (", m_axis, ") is not less than argument rank (",
                          rank, ").");
    PartialShape output_shape = input_shape;
    output_shape.erase(output_shape.begin() + static_cast<std::ptrdiff_t>(m_axis));
    set_output_type(0, m_index_element_type, output_shape);
}

}  // namespace qx::op::util
