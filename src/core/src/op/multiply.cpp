/*
 * Defines the v1 elementwise multiplication node. Construction validates and infers the output
 * through the broadcasting arithmetic base class. Evaluation runs the shared binary reference loop
 * over the arithmetic element types. Lower and upper bounds go to the elementwise bound helper
 * with the multiply rule.
 */
#include "quorvix/op/multiply.hpp"

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "util/elementwise_bounds.hpp"
#include "../reference/binary_elementwise.hpp"

namespace qx::op::v1 {

Multiply::Multiply(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Multiply::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Multiply>(inputs[0], inputs[1], get_autob());
}

bool Multiply::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            // Integral types use reference::wrapping_mul instead of the built-in operator, because
            // built-in signed overflow is undefined in C++. Floating types multiply directly.
            if constexpr (std::is_integral_v<T>)
                return reference::wrapping_mul(a, b);
            else
                return a * b;
        });
}

bool Multiply::has_evaluate() const {
    // This must name the same type list as evaluate above, or the two would disagree about which
    // inputs can be evaluated.
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

bool Multiply::evaluate_lower(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::multiply, false, get_autob(), output_values);
}

bool Multiply::evaluate_upper(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::multiply, true, get_autob(), output_values);
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Multiply, 1);
