/*
 * Shape and type inference for single-input arithmetic operations: validation needs exactly one
 * input whose element type is dynamic, real or an integral number, and the only output copies that
 * input's element type and partial shape unchanged.
 */
#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::util {

UnaryElementwiseArithmetic::~UnaryElementwiseArithmetic() = default;

void UnaryElementwiseArithmetic::validate_and_infer_types() {
    validate_and_infer_elementwise_arithmetic();
}

bool UnaryElementwiseArithmetic::visit_attributes(AttributeVisitor&) {
    // There are no attributes to visit, so the visit reports success without touching the visitor.
    return true;
}

void UnaryElementwiseArithmetic::validate_and_infer_elementwise_arithmetic() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "Expected 1 input, got ", get_input_size(), ".");
    const auto& type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real() || type.is_integral_number(),
                          "Arguments cannot have boolean or string element type (argument element type: ",
                          type, ").");
    set_output_type(0, type, get_input_partial_shape(0));
}

}  // namespace qx::op::util
