/*
 * Computes an element-wise floor modulo whose nonzero result takes the sign of the divisor,
 * broadcasting the two inputs by the node's rule. Evaluation picks at compile time between an
 * integer helper built on the C++ remainder and a real one built on std::fmod.
 */
#include "quorvix/op/floor_mod.hpp"

#include <cmath>

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "../reference/binary_elementwise.hpp"

namespace qx::op::v1 {

namespace {

template <class T>
T integer_floor_mod(T a, T b) {
    // Integers give 0 for a zero divisor instead of dividing.
    if (b == 0)
        return 0;
    if constexpr (std::is_signed_v<T>) {
        // lowest % -1 overflows in C++; the remainder is 0.
        if (b == -1)
            return 0;
        const T r = static_cast<T>(a % b);
        // C++ % truncates toward zero, so a remainder whose sign differs from b's is shifted by b:
        // a = -7, b = 3 gives r = -1, then 2.
        return (r != 0 && ((r < 0) != (b < 0))) ? static_cast<T>(r + b) : r;
    } else {
        // Unsigned values can never have opposite signs, so the plain remainder is already the
        // floor modulo.
        return static_cast<T>(a % b);
    }
}

// numpy's rules: the sign of b, a zero remainder signed like b, NaN for b = 0.
template <class T>
T real_floor_mod(T a, T b) {
    T r = std::fmod(a, b);
    // A zero divisor returns fmod's NaN untouched.
    if (b == 0)
        return r;
    if (r != 0) {
        if ((b < 0) != (r < 0))
            r += b;
    } else {
        r = std::copysign(T(0), b);
    }
    return r;
}

}  // namespace

FloorMod::FloorMod(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> FloorMod::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<FloorMod>(inputs[0], inputs[1], get_autob());
}

bool FloorMod::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            if constexpr (std::is_integral_v<T>)
                return integer_floor_mod(a, b);
            else
                return real_floor_mod(a, b);
        });
}

bool FloorMod::has_evaluate() const {
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::FloorMod, 1);
