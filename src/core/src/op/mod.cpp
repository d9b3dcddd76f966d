/*
 * Defines the v1 Mod node, an elementwise remainder over arithmetic types with broadcasting.
 * Integers use C++ %, so the result takes the dividend's sign, with a zero divisor and a divisor
 * of -1 both giving 0. Floating types use std::fmod.
 */
#include "quorvix/op/mod.hpp"

#include <cmath>

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "../reference/binary_elementwise.hpp"

namespace qx::op::v1 {

namespace {

template <class T>
T integer_mod(T a, T b) {
    // A zero divisor gives 0 instead of the undefined behaviour of %, so 7 mod 0 is 0.
    if (b == 0)
        return 0;
    if constexpr (std::is_signed_v<T>) {
        // lowest % -1 overflows in C++; the remainder is 0.
        if (b == -1)
            return 0;
    }
    // % truncates toward zero, so the sign follows the dividend: -7 % 3 = -1 and 7 % -3 = 1.
    return static_cast<T>(a % b);
}

}  // namespace

Mod::Mod(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Mod::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Mod>(inputs[0], inputs[1], get_autob());
}

bool Mod::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            if constexpr (std::is_integral_v<T>)
                return integer_mod(a, b);
            else
                return std::fmod(a, b);
        });
}

bool Mod::has_evaluate() const {
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Mod, 1);
