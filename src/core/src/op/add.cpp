/*
 * Adds two tensors elementwise with automatic broadcasting, and is registered for opset 1. The
 * constructor validates the node at once. evaluate computes values for the arithmetic element
 * types. The lower and upper bound methods pass bounds through the shared elementwise bound helper
 * with the add rule.
 */
#include "quorvix/op/add.hpp"

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "util/elementwise_bounds.hpp"
#include "../reference/binary_elementwise.hpp"

namespace qx::op::v1 {

Add::Add(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Add::clone_with_new_inputs(const OutputVector& inputs) const {
    // Exactly two inputs are required, and the clone keeps this node's broadcast spec.
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Add>(inputs[0], inputs[1], get_autob());
}

bool Add::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            // Integral types go through reference::wrapping_add, while floating types use plain +.
            if constexpr (std::is_integral_v<T>)
                return reference::wrapping_add(a, b);
            else
                return a + b;
        });
}

bool Add::has_evaluate() const {
    // Support is decided by the first input's type alone, using the same type list that evaluate
    // dispatches over.
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

bool Add::evaluate_lower(TensorVector& output_values) const {
    // false selects the lower bound; evaluate_upper passes true with the same add rule.
    return util::evaluate_elementwise_bound(this, util::BoundRule::add, false, get_autob(), output_values);
}

bool Add::evaluate_upper(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::add, true, get_autob(), output_values);
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Add, 1);
