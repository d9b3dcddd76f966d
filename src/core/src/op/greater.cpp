/*
 * Compares two inputs element-wise with greater-than under the node's broadcast rule. Evaluation
 * covers the comparable element types, passing each value through reference::comparable before
 * comparing, and is offered when the first input's type is one of them.
 */
#include "quorvix/op/greater.hpp"

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "../reference/binary_elementwise.hpp"

namespace qx::op::v1 {

Greater::Greater(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseComparison(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Greater::clone_with_new_inputs(const OutputVector& inputs) const {
    // A clone needs exactly two inputs and keeps the broadcast rule.
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Greater>(inputs[0], inputs[1], get_autob());
}

bool Greater::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::comparable_types, true>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) {
            return reference::comparable(a) > reference::comparable(b);
        });
}

bool Greater::has_evaluate() const {
    return reference::contains(reference::comparable_types{}, get_input_element_type(0));
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Greater, 1);
