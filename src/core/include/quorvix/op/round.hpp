#pragma once
// qx::op::v5::Round: element-wise the nearest integer. Attribute "mode" settles halves:
// "half_to_even" (2.5 -> 2, -0.5 -> -0) or "half_away_from_zero" (2.5 -> 3, -0.5 -> -1).
// Integers pass through; NaN and infinities stay as they are.

#include <iosfwd>

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v5 {

class Round : public util::UnaryElementwiseArithmetic {
public:
    enum class RoundMode { HALF_TO_EVEN, HALF_AWAY_FROM_ZERO };

    QX_OP("Round", "opset5", util::UnaryElementwiseArithmetic);
    Round() = default;
    Round(const Output<Node>& arg, RoundMode mode);
    ~Round() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    // Not declared in place, unlike the other unary operations: the CPU plan gives it a buffer of
    // its own.
    OpTraits get_traits() const override { return {}; }

    RoundMode get_mode() const { return m_mode; }
    void set_mode(RoundMode mode) { m_mode = mode; }

private:
    RoundMode m_mode = RoundMode::HALF_TO_EVEN;
};

}  // namespace qx::op::v5

namespace qx {

template <>
EnumNames<op::v5::Round::RoundMode>& EnumNames<op::v5::Round::RoundMode>::get();

template <>
class AttributeAdapter<op::v5::Round::RoundMode> : public EnumAttributeAdapterBase<op::v5::Round::RoundMode> {
public:
    QX_RTTI("AttributeAdapter<op::v5::Round::RoundMode>");
    explicit AttributeAdapter(op::v5::Round::RoundMode& value)
        : EnumAttributeAdapterBase<op::v5::Round::RoundMode>(value) {}
};

std::ostream& operator<<(std::ostream& s, const op::v5::Round::RoundMode& mode);

}  // namespace qx
