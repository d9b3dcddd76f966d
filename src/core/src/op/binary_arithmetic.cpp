// Arithmetic over two broadcasting operands: Add, Subtract, Multiply, Divide, Power, Maximum,
// Minimum, SquaredDifference, FloorMod, Mod.

#include "quorvix/op/add.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/floor_mod.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/mod.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/power.hpp"
#include "quorvix/op/squared_difference.hpp"
#include "quorvix/op/subtract.hpp"

#include <cmath>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "quorvix/reference/binary_elementwise.hpp"
#include "util/elementwise_bounds.hpp"

namespace qx::op {

namespace {

// See the header: 0 for a zero divisor, lowest / -1 wraps, `floor` rounds down.
template <class T>
T integer_divide(T a, T b, bool floor) {
    // A zero divisor gives 0 instead of the undefined C++ division. The check comes first so that
    // neither branch below ever divides by zero.
    if (b == 0)
        return 0;
    if constexpr (std::is_signed_v<T>) {
        // Dividing by -1 is negation, done as a wrapping 0 - a. For int8, -128 / -1 overflows in
        // C++, but here it gives -128 back. The floor adjustment is not needed here because the
        // remainder is always 0.
        if (b == -1)
            return reference::wrapping_sub(T(0), a);
        // C++ division truncates toward zero, so q is the truncated quotient, and a % b keeps the
        // sign of a.
        const T q = static_cast<T>(a / b);
        // With floor rounding, a truncated quotient is one too high when there is a remainder and
        // the operands' signs differ. For -7 / 2, q is -3 and -7 % 2 is -1; the signs differ, so
        // the result is -4. With floor false, or an exact division, q is returned as is.
        return (floor && a % b != 0 && ((a < 0) != (b < 0))) ? static_cast<T>(q - 1) : q;
    } else {
        // Unsigned operands are never negative, so truncation already rounds down and floor
        // changes nothing.
        return static_cast<T>(a / b);
    }
}

// The rounding mode is a template parameter, so each kernel has the choice fixed at compile time
// rather than tested per element. Floating types ignore it and use plain division.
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

// Exact powers by squaring, wrapping around like numpy's; see the header for negative exponents.
template <class T>
T integer_power(T base, T exponent) {
    // A negative exponent has an integer result only for bases 1 and -1. For 1 the result stays 1.
    // For -1 it follows the exponent's parity: -1 to the -3 is -1, and -1 to the -2 is 1. Every
    // other base, 0 included, gives 0.
    if constexpr (std::is_signed_v<T>) {
        if (exponent < 0) {
            if (base == 1 || base == -1)
                return (exponent & 1) ? base : T(1);
            return 0;
        }
    }
    // Binary exponentiation takes each exponent bit, lowest first, and multiplies the current
    // square of base into result when the bit is set. For 3 to the 5 (binary 101): result becomes
    // 3 and base 9; the next bit is 0 and base becomes 81; the last bit gives 3 * 81 = 243.
    T result = 1;
    while (exponent != 0) {
        if (exponent & 1)
            result = reference::wrapping_mul(result, base);
        // The exponent is non-negative here, so the shift moves it toward 0 and the loop ends
        // after at most the bit width of T passes.
        exponent = static_cast<T>(exponent >> 1);
        // The squaring after the last bit is skipped because its value would go unused.
        if (exponent != 0)
            base = reference::wrapping_mul(base, base);
    }
    // An exponent of 0 skips the loop, so every base, including 0, gives 1.
    return result;
}

template <class T>
T integer_floor_mod(T a, T b) {
    // A zero divisor yields 0, the same convention as integer_divide.
    if (b == 0)
        return 0;
    if constexpr (std::is_signed_v<T>) {
        // lowest % -1 overflows in C++; the remainder is 0.
        if (b == -1)
            return 0;
        // The truncated remainder has the sign of a, or is 0.
        const T r = static_cast<T>(a % b);
        // A non-zero remainder whose sign differs from b is moved to b's side by adding b. For -7
        // and 3, r is -1, so the result is 2. For 7 and -3, r is 1, so the result is -2.
        return (r != 0 && ((r < 0) != (b < 0))) ? static_cast<T>(r + b) : r;
    } else {
        // Unsigned remainders are already non-negative, which is the sign of b.
        return static_cast<T>(a % b);
    }
}

// numpy's rules: the sign of b, a zero remainder signed like b, NaN for b = 0.
template <class T>
T real_floor_mod(T a, T b) {
    // std::fmod keeps the sign of a and returns NaN for a zero divisor; that NaN is returned
    // directly.
    T r = std::fmod(a, b);
    if (b == 0)
        return r;
    // For -5.5 and 2, fmod gives -1.5; the signs differ, so 2 is added and the result is 0.5.
    if (r != 0) {
        if ((b < 0) != (r < 0))
            r += b;
    } else {
        // An exact multiple yields a zero carrying b's sign: 4 and -2 give -0.0.
        r = std::copysign(T(0), b);
    }
    return r;
}

template <class T>
T integer_mod(T a, T b) {
    // A zero divisor gives 0, as in the other integer kernels.
    if (b == 0)
        return 0;
    if constexpr (std::is_signed_v<T>) {
        // lowest % -1 overflows in C++; the remainder is 0.
        if (b == -1)
            return 0;
    }
    // C++ % truncates, so the result takes a's sign: -7 and 3 give -1 here, where FloorMod gives
    // 2.
    return static_cast<T>(a % b);
}

}  // namespace

namespace v1 {

// --- Add -----------------------------------------------------------------------------------------

Add::Add(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Add::clone_with_new_inputs(const OutputVector& inputs) const {
    // The input count is checked before inputs[0] and inputs[1] are indexed. The clone keeps this
    // node's broadcast spec.
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Add>(inputs[0], inputs[1], get_autob());
}

bool Add::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Integers add through reference::wrapping_add instead of the built-in signed +. Other types
    // use the plain operator.
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            if constexpr (std::is_integral_v<T>)
                return reference::wrapping_add(a, b);
            else
                return a + b;
        });
}

bool Add::has_evaluate() const {
    // Only the first input's element type is tested, against the same arithmetic_types list that
    // evaluate dispatches over.
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

bool Add::evaluate_lower(TensorVector& output_values) const {
    // Bounds come from the shared elementwise bound helper with the add rule. false selects the
    // lower bound, and evaluate_upper passes true.
    return util::evaluate_elementwise_bound(this, util::BoundRule::add, false, get_autob(), output_values);
}

bool Add::evaluate_upper(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::add, true, get_autob(), output_values);
}

// --- Subtract ------------------------------------------------------------------------------------

Subtract::Subtract(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Subtract::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Subtract>(inputs[0], inputs[1], get_autob());
}

bool Subtract::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Integers subtract through reference::wrapping_sub; other types use the built-in operator.
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            if constexpr (std::is_integral_v<T>)
                return reference::wrapping_sub(a, b);
            else
                return a - b;
        });
}

bool Subtract::has_evaluate() const {
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

bool Subtract::evaluate_lower(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::subtract, false, get_autob(), output_values);
}

bool Subtract::evaluate_upper(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::subtract, true, get_autob(), output_values);
}

// --- Multiply ------------------------------------------------------------------------------------

Multiply::Multiply(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Multiply::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Multiply>(inputs[0], inputs[1], get_autob());
}

bool Multiply::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Integers multiply through reference::wrapping_mul; other types use the built-in operator.
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            if constexpr (std::is_integral_v<T>)
                return reference::wrapping_mul(a, b);
            else
                return a * b;
        });
}

bool Multiply::has_evaluate() const {
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

bool Multiply::evaluate_lower(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::multiply, false, get_autob(), output_values);
}

bool Multiply::evaluate_upper(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::multiply, true, get_autob(), output_values);
}

// --- Divide --------------------------------------------------------------------------------------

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
    // The flag is written and read as pythondivision; the broadcast attributes are then handled by
    // the base class.
    visitor.on_attribute("pythondivision", m_pythondiv);
    return BinaryElementwiseArithmetic::visit_attributes(visitor);
}

std::shared_ptr<Node> Divide::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    // m_pythondiv is passed on so that the clone rounds integer quotients the same way.
    return std::make_shared<Divide>(inputs[0], inputs[1], m_pythondiv, get_autob());
}

bool Divide::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // The rounding is chosen once, outside the element loop.
    if (m_pythondiv)
        return reference::evaluate_binary<reference::arithmetic_types>(outputs, inputs, get_autob(),
                                                                       DivideKernel<true>{});
    // Without pythondivision, integer quotients truncate toward zero, so -7 / 2 is -3; with it,
    // they round down to -4.
    return reference::evaluate_binary<reference::arithmetic_types>(outputs, inputs, get_autob(),
                                                                   DivideKernel<false>{});
}

bool Divide::has_evaluate() const {
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

bool Divide::evaluate_lower(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::divide, false, get_autob(), output_values);
}

bool Divide::evaluate_upper(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::divide, true, get_autob(), output_values);
}

// --- Power ---------------------------------------------------------------------------------------

Power::Power(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Power::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Power>(inputs[0], inputs[1], get_autob());
}

bool Power::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Integers use the exact squaring loop of integer_power; other types use std::pow.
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

// --- Maximum -------------------------------------------------------------------------------------

Maximum::Maximum(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Maximum::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Maximum>(inputs[0], inputs[1], get_autob());
}

bool Maximum::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::arithmetic_types>(
        outputs, inputs, get_autob(), []<class T>(T a, T b) -> T {
            // a != a: NaN wins, as in numpy.maximum.
            return (a >= b || a != a) ? a : b;
        });
}

bool Maximum::has_evaluate() const {
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

bool Maximum::evaluate_lower(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::maximum, false, get_autob(), output_values);
}

bool Maximum::evaluate_upper(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::maximum, true, get_autob(), output_values);
}

// --- Minimum -------------------------------------------------------------------------------------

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
            // NaN wins from either side. A NaN in a passes through a != a. When only b is NaN, a
            // <= b is false, so b, the NaN, is returned.
            return (a <= b || a != a) ? a : b;
        });
}

bool Minimum::has_evaluate() const {
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

bool Minimum::evaluate_lower(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::minimum, false, get_autob(), output_values);
}

bool Minimum::evaluate_upper(TensorVector& output_values) const {
    return util::evaluate_elementwise_bound(this, util::BoundRule::minimum, true, get_autob(), output_values);
}

}  // namespace v1

namespace v0 {

// --- SquaredDifference ---------------------------------------------------------------------------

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
            if constexpr (std::is_integral_v<T>) {
                // The difference wraps before it is squared, and the square wraps too, so no
                // integer step relies on signed overflow.
                const T d = reference::wrapping_sub(a, b);
                return reference::wrapping_mul(d, d);
            } else {
                // The difference is computed twice instead of through a temporary; for floats this
                // gives the same value.
                return (a - b) * (a - b);
            }
        });
}

bool SquaredDifference::has_evaluate() const {
    return reference::contains(reference::arithmetic_types{}, get_input_element_type(0));
}

}  // namespace v0

namespace v1 {

// --- FloorMod ------------------------------------------------------------------------------------

FloorMod::FloorMod(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> FloorMod::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<FloorMod>(inputs[0], inputs[1], get_autob());
}

bool FloorMod::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Integers floor with a zero divisor giving 0. Floats follow real_floor_mod, where a zero
    // divisor gives NaN.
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

// --- Mod -----------------------------------------------------------------------------------------

Mod::Mod(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseArithmetic(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> Mod::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<Mod>(inputs[0], inputs[1], get_autob());
}

bool Mod::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Integers give a remainder signed like a and give 0 for a zero divisor. Floats use std::fmod,
    // which is also signed like a.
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

}  // namespace v1

}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v1::Add, 1);
QX_REGISTER_OPERATION(qx::op::v1::Subtract, 1);
QX_REGISTER_OPERATION(qx::op::v1::Multiply, 1);
QX_REGISTER_OPERATION(qx::op::v1::Divide, 1);
QX_REGISTER_OPERATION(qx::op::v1::Power, 1);
QX_REGISTER_OPERATION(qx::op::v1::Maximum, 1);
QX_REGISTER_OPERATION(qx::op::v1::Minimum, 1);
QX_REGISTER_OPERATION(qx::op::v0::SquaredDifference, 1);
QX_REGISTER_OPERATION(qx::op::v1::FloorMod, 1);
QX_REGISTER_OPERATION(qx::op::v1::Mod, 1);
