/*
 * Implements elementwise division. One kernel handles floats with plain / and integers through
 * integer_divide, which truncates or, with pythondivision set, rounds toward negative infinity.
 * evaluate picks the kernel instance once from the flag and hands it to the shared binary
 * evaluator together with the node's auto-broadcast spec. Lower and upper bounds go through the
 * shared elementwise bound rule for division.
 */
#include "quorvix/op/divide.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "../reference/binary_elementwise.hpp"
#include "util/elementwise_bounds.hpp"

namespace qx::op::v1 {

namespace {

// See the header: 0 for a zero divisor, lowest / -1 wraps, `floor` rounds down.
template <class T>
T integer_divide(T a, T b, bool floor) {
    if (b == 0)
        return 0;
    if constexpr (std::is_signed_v<T>) {
        if (b == -1)
            return reference::wrapping_sub(T(0), a);
        // C++ truncates toward zero, so floor steps down by one when there is a remainder and the
        // signs differ: -7 / 2 gives -3, or -4 floored, while 7 / 2 stays 3 either way.
        const T q = static_cast<T>(a / b);
        return (floor && a % b != 0 && ((a < 0) != (b < 0))) ? static_cast<T>(q - 1) : q;
    } else {
        // Unsigned quotients are never negative, so truncation and floor agree.
        return static_cast<T>(a / b);
    }
}

// floor is a template parameter, so each instance fixes its rounding at compile time.
template <bool floor>
struct DivideKernel {
    template <class T>
    T operator()(T a, T b) const {
        if constexpr (std::is_integral_v<T>)
            return integer_divide(a, b, floor);
        else
            return a / b;
    }
};

}  // namespace

Divide::Divide(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

Divide::Divide(const Output<Node>& a,
               const Output<Node>& b,
               bool pythondivision,
               const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast),
      m_pythondiv(pythondivision) {
    constructor_validate_and_infer_types();
}

bool Divide::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("pythondivision", m_pythondiv);
    return BinaryElementwiseArithmetic::visit_attributes(visitor);
}

std::shared_ptr<Node> Divide::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Divide>(inputs[0], inputs[1], m_pythondiv, get_autob());
}

bool Divide::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // The rounding is chosen once, outside the element loop.
    if (m_pythondiv)
        return reference::evaluate_binary<reference::arithmetic_types>(outputs, inputs, get_autob(),
                                                                       DivideKernel<true>{});
    return reference::evaluate_binary<reference::arithmetic_types>(outputs, inputs, get_autob(),
                                                                   DivideKernel<false>{});
}

bool Divide::has_evaluate() const {
    // Decided by the first input's element type only.
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

bool Divide::evaluate_lower(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::divide, false, get_autob(), output_values);
}

bool Divide::evaluate_upper(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::divide, true, get_autob(), output_values);
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Divide, 1);
