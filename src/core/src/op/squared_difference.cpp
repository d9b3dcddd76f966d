/*
 * Computes (a - b) squared element by element, using the auto_broadcast rule, for every element
 * type in reference::arithmetic_types.
 */
#include "quorvix/op/squared_difference.hpp"

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "../reference/binary_elementwise.hpp"

namespace qx::op::v0 {

SquaredDifference::SquaredDifference(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> SquaredDifference::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<SquaredDifference>(inputs[0], inputs[1], get_autob());
}

bool SquaredDifference::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            // Integers go through wrapping_sub and wrapping_mul rather than the built-in
            // operators, which on signed 64-bit values near the limits would overflow.
            if constexpr (std::is_integral_v<T>) {
                const T d = reference::wrapping_sub(a, b);
                return reference::wrapping_mul(d, d);
            } else {
                // Floating-point types use the plain expression, where a result too large gives
                // infinity.
                return (a - b) * (a - b);
            }
        });
}

bool SquaredDifference::has_evaluate() const {
    // Evaluation is offered only when input 0's element type is in the same type list that
    // evaluate instantiates.
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

}  // namespace qx::op::v0

QX_REGISTER_OPERATION(qx::op::v0::SquaredDifference, 1);
