/*
 * Defines the v1 LogicalAnd node. Construction validates through the shared logical-binary base,
 * cloning rebuilds the node with the same broadcast spec, and evaluation runs an elementwise AND
 * over boolean-typed tensors through the shared binary reference.
 */
#include "quorvix/op/logical_and.hpp"

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "../reference/binary_elementwise.hpp"

namespace qx::op::v1 {

LogicalAnd::LogicalAnd(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseLogical(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> LogicalAnd::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<LogicalAnd>(inputs[0], inputs[1], get_autob());
}

bool LogicalAnd::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::boolean_types, true>(
        outputs, inputs, get_autob(), [](char a, char b) {
            // Any nonzero byte counts as true, so the result is 1 only when both bytes are
            // nonzero.
            return (a != 0) && (b != 0);
        });
}

bool LogicalAnd::has_evaluate() const {
    // This accepts the same type list that evaluate dispatches on, so the two always agree.
    return reference::contains(reference::boolean_types{}, get_input_element_type(0));
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::LogicalAnd, 1);
