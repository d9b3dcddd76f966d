/*
 * Gives the three binary element-wise base classes (arithmetic, comparison, logical) their shared
 * checks. Each one merges the two input element types, broadcasts the two shapes under its
 * auto_broadcast spec with broadcast_merge_into, and sets one output. Arithmetic keeps the merged
 * type but refuses boolean and string; comparison and logical always output boolean, and logical
 * also needs boolean-compatible inputs. Each visits the spec through visit_auto_broadcast, which
 * adds the axis only for PDPD.
 */
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"
#include "quorvix/op/util/binary_elementwise_comparison.hpp"
#include "quorvix/op/util/binary_elementwise_logical.hpp"
#include "quorvix/op/util/elementwise_args.hpp"

namespace qx::op::util {

namespace {

// Used only in the shape error message; the PDPD axis is shown because it changes which shapes
// broadcast.
std::string describe(const AutoBroadcastSpec& spec) {
    std::string text = "\"" + as_string(spec.m_type) + "\"";
    if (spec.m_type == AutoBroadcastType::PDPD)
        text += " (axis " + std::to_string(spec.m_axis) + ")";
    return text;
}

}  // namespace

// The result starts as a and has b merged into it, so a PDPD spec places b onto a and the result
// keeps a's rank.
PartialShape infer_broadcast_shape(const Node* node,
                                   const PartialShape& a,
                                   const PartialShape& b,
                                   const AutoBroadcastSpec& spec) {
    PartialShape result = a;
    NODE_VALIDATION_CHECK(node, broadcast_merge_into(result, b, spec), "Argument shapes are inconsistent: ", a,
                          " and ", b, " do not broadcast with auto_broadcast ", describe(spec), ".");
    return result;
}

// The element types must merge into one type before the shapes are broadcast, so a type mismatch
// is reported before any shape mismatch.
std::pair<element::Type, PartialShape> validate_and_infer_elementwise_args(const Node* node,
                                                                           const AutoBroadcastSpec& spec,
                                                                           size_t a,
                                                                           size_t b) {
    const element::Type& type_a = node->get_input_element_type(a);
    const element::Type& type_b = node->get_input_element_type(b);
    element::Type type;
    NODE_VALIDATION_CHECK(node, element::Type::merge(type, type_a, type_b),
                          "Arguments do not have the same element type (arg", a, " element type: ", type_a,
                          ", arg", b, " element type: ", type_b, ").");
    return {type, infer_broadcast_shape(node, node->get_input_partial_shape(a), node->get_input_partial_shape(b), spec)};
}

// --- BinaryElementwiseArithmetic ---------------------------------------------------------------

BinaryElementwiseArithmetic::~BinaryElementwiseArithmetic() = default;

// The output type is the merged input type, and the shape is the broadcast shape.
void BinaryElementwiseArithmetic::validate_and_infer_types() {
    auto [type, shape] = validate_and_infer_elementwise_args(this, m_autob);
    NODE_VALIDATION_CHECK(this, type != element::boolean && type != element::string, "Arguments cannot have ",
                          type, " element type (argument element type: ", type, ").");
    set_output_type(0, type, shape);
}

bool BinaryElementwiseArithmetic::visit_attributes(AttributeVisitor& visitor) {
    visit_auto_broadcast(visitor, m_autob);
    return true;
}

// --- BinaryElementwiseComparison ---------------------------------------------------------------

BinaryElementwiseComparison::~BinaryElementwiseComparison() = default;

// The inputs need only share a type with each other; the output is boolean whatever that type is.
void BinaryElementwiseComparison::validate_and_infer_types() {
    auto [type, shape] = validate_and_infer_elementwise_args(this, m_autob);
    set_output_type(0, element::boolean, shape);
}

bool BinaryElementwiseComparison::visit_attributes(AttributeVisitor& visitor) {
    visit_auto_broadcast(visitor, m_autob);
    return true;
}

// --- BinaryElementwiseLogical ------------------------------------------------------------------

BinaryElementwiseLogical::~BinaryElementwiseLogical() = default;

// The logical check runs after the merge, so both inputs have already had to agree on a type.
void BinaryElementwiseLogical::validate_and_infer_types() {
    auto [type, shape] = validate_and_infer_elementwise_args(this, m_autob);
    NODE_VALIDATION_CHECK(this, type.compatible(element::boolean),
                          "Operands for logical operators must have boolean element type but have element type ",
                          type, ".");
    set_output_type(0, element::boolean, shape);
}

bool BinaryElementwiseLogical::visit_attributes(AttributeVisitor& visitor) {
    visit_auto_broadcast(visitor, m_autob);
    return true;
}

}  // namespace qx::op::util

namespace qx::op::util {

// The message names the node's type and uses "input" or "inputs" to match the expected count.
void check_new_inputs_count(const Node* node, size_t given, size_t count) {
    NODE_VALIDATION_CHECK(node, given == count, node->get_type_name(), " takes ", count, " input",
                          count == 1 ? "" : "s", "; ", given, " given.");
}

}  // namespace qx::op::util
