// Round: the nearest integer, halves to even or away from zero.

#include <cmath>
#include <ostream>
#include <type_traits>

#include "op/util/input_types.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/round.hpp"
#include "quorvix/reference/typed_eval.hpp"

namespace qx {

template <>
EnumNames<op::v5::Round::RoundMode>& EnumNames<op::v5::Round::RoundMode>::get() {
    using Mode = op::v5::Round::RoundMode;
    static auto names = EnumNames<Mode>("op::v5::Round::RoundMode",
                                         {{"half_to_even", Mode::HALF_TO_EVEN},
                                          {"half_away_from_zero", Mode::HALF_AWAY_FROM_ZERO}});
    return names;
}

std::ostream& operator<<(std::ostream& s, const op::v5::Round::RoundMode& mode) {
    return s << as_string(mode);
}

namespace op::v5 {

using reference::NumericTypes;

Round::Round(const Output<Node>& arg, RoundMode mode) : UnaryElementwiseArithmetic(arg), m_mode(mode) {
    constructor_validate_and_infer_types();
}

Round::~Round() = default;

bool Round::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("mode", m_mode);
    return true;
}

std::shared_ptr<Node> Round::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Expected 1 input, got ", inputs.size(), ".");
    return std::make_shared<Round>(inputs[0], m_mode);
}

bool Round::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // rint follows the default rounding direction, to nearest with ties to even; the
    // compute type holds every narrow float exactly, so rounding there is rounding the value.
    if (m_mode == RoundMode::HALF_TO_EVEN)
        return reference::evaluate_unary<NumericTypes>(outputs, inputs, [](auto x) {
            if constexpr (std::is_floating_point_v<decltype(x)>)
                return std::rint(x);
            else
                return x;
        });
    return reference::evaluate_unary<NumericTypes>(outputs, inputs, [](auto x) {
        if constexpr (std::is_floating_point_v<decltype(x)>)
            return std::round(x);
        else
            return x;
    });
}

bool Round::has_evaluate() const {
    return reference::input_type_in<NumericTypes>(*this);
}

// Rounding never decreases: the bounds pass through it.
bool Round::evaluate_lower(TensorVector& output_values) const {
    return qx::util::default_lower_bound_evaluator(this, output_values);
}

bool Round::evaluate_upper(TensorVector& output_values) const {
    return qx::util::default_upper_bound_evaluator(this, output_values);
}

}  // namespace op::v5
}  // namespace qx

QX_REGISTER_OPERATION(qx::op::v5::Round, 5);
