/*
 * Defines the v1 Minimum node: an elementwise minimum over arithmetic types with the node's
 * broadcast spec, evaluated through the shared binary reference. Lower and upper bound propagation
 * both go to the shared elementwise bound helper with the minimum rule.
 */
#include "quorvix/op/minimum.hpp"

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "util/elementwise_bounds.hpp"
#include "../reference/binary_elementwise.hpp"

namespace qx::op::v1 {

Minimum::Minimum(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Minimum::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Minimum>(inputs[0], inputs[1], get_autob());
}

bool Minimum::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            // a != a holds only for NaN, so a NaN in a is returned. A NaN only in b makes a <= b
            // false, so b is returned and the NaN propagates from either side. Equal values return
            // a.
            return (a <= b || a != a) ? a : b;
        });
}

bool Minimum::has_evaluate() const {
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

bool Minimum::evaluate_lower(TensorVector& output_values) const {
    // Lower and upper bounds share one helper and differ only in this flag: false here, true in
    // evaluate_upper.
    return util::evaluate_elementwise_bound(this, util::BoundRule::minimum, false, get_autob(), output_values);
}

bool Minimum::evaluate_upper(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::minimum, true, get_autob(), output_values);
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Minimum, 1);
