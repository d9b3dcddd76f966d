// BitCast: a byte copy between element types of one width.

#include "quorvix/op/bit_cast.hpp"

#include <cstring>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"

namespace qx::op::internal {

BitCast::BitCast(const Output<Node>& arg, const element::Type& destination_type)
    : Op({arg}),
      m_destination_type(destination_type) {
    constructor_validate_and_infer_types();
}

BitCast::~BitCast() = default;

void BitCast::validate_and_infer_types() {
    const element::Type& source = get_input_element_type(0);
    // The destination type must be static and must not be string.
    NODE_VALIDATION_CHECK(this, m_destination_type.is_static() && m_destination_type != element::string,
                          "BitCast needs a destination type other than string, got ", m_destination_type, ".");
    // A dynamic source passes here. Its width is checked again in evaluate, which returns false on
    // a mismatch. f32 to i32 passes, and f32 to i64 fails.
    NODE_VALIDATION_CHECK(this, source.is_dynamic() || (source != element::string &&
                                                        source.bitwidth() == m_destination_type.bitwidth()),
                          "BitCast keeps the width: ", source, " and ", m_destination_type, " differ.");
    // The shape is unchanged; only the element type is replaced.
    set_output_type(0, m_destination_type, get_input_partial_shape(0));
}

bool BitCast::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("destination_type", m_destination_type);
    return true;
}

std::shared_ptr<Node> BitCast::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<BitCast>(inputs.at(0), m_destination_type);
}

bool BitCast::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& input = inputs.at(0);
    if (input.get_element_type().bitwidth() != m_destination_type.bitwidth())
        return false;
    outputs.resize(1);
    Tensor& output = qx::prepare_output(outputs[0], m_destination_type, input.get_shape());
    // Equal widths make the input and output byte sizes equal, so one memcpy reinterprets every
    // element.
    std::memcpy(output.data(), input.data(), input.get_byte_size());
    return true;
}

}  // namespace qx::op::internal
