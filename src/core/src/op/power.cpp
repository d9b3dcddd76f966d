/*
 * Defines the elementwise power operation. Construction and validation go through the binary
 * arithmetic base with the given broadcast spec, and cloning keeps that spec. Evaluation applies
 * exact integer exponentiation for integral types and std::pow for real types, element pair by
 * element pair.
 */
#include "quorvix/op/power.hpp"

#include <cmath>

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "../reference/binary_elementwise.hpp"

namespace qx::op::v1 {

namespace {

// Exact powers by squaring, wrapping around like numpy's; see the header for negative exponents.
template <class T>
T integer_power(T base, T exponent) {
    if constexpr (std::is_signed_v<T>) {
        // Only bases 1 and -1 have an integer result for a negative exponent. -1 keeps its sign
        // for odd exponents, so (-1)^-3 is -1 and (-1)^-2 is 1. Every other base, zero included,
        // gives 0.
        if (exponent < 0) {
            if (base == 1 || base == -1)
                return (exponent & 1) ? base : T(1);
            return 0;
        }
    }
    T result = 1;
    // Square-and-multiply over the exponent's bits, low bit first. For 3^5 (binary 101) the result
    // becomes 3 and the base 9, then the base becomes 81, then the result becomes 3*81 = 243.
    while (exponent != 0) {
        if (exponent & 1)
            result = reference::wrapping_mul(result, base);
        exponent = static_cast<T>(exponent >> 1);
        // The base is not squared after the last bit has been used.
        if (exponent != 0)
            base = reference::wrapping_mul(base, base);
    }
    return result;
}

}  // namespace

Power::Power(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Power::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Power>(inputs[0], inputs[1], get_autob());
}

bool Power::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            if constexpr (std::is_integral_v<T>)
                return integer_power(a, b);
            else
                return std::pow(a, b);
        });
}

bool Power::has_evaluate() const {
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Power, 1);
