#pragma once
// qx::op::v1::Divide: a / b, element by element over broadcasting operands; see
// BinaryElementwiseArithmetic.
//
// Attribute "pythondivision" (default true) chooses how integers divide: rounding the quotient
// down, like numpy's and Python's //, or, when false, toward zero like C's /. Real types divide
// exactly as IEEE does (x / 0 is +-inf or NaN) whatever the attribute says. Integer division by
// zero gives 0 (as numpy's // does, without its warning), and the one quotient that overflows,
// the type's lowest value divided by -1, wraps around to that lowest value.

#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"

namespace qx::op::v1 {

class Divide : public util::BinaryElementwiseArithmetic {
public:
    QX_OP("Divide", "opset1", util::BinaryElementwiseArithmetic);
    Divide() = default;
    Divide(const Output<Node>& a,
           const Output<Node>& b,
           const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);
    Divide(const Output<Node>& a,
           const Output<Node>& b,
           bool pythondivision,
           const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);

    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
    // Integer types whose dividends are non-negative and divisors positive.
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;

    bool is_pythondiv() const { return m_pythondiv; }
    // Does not revalidate.
    void set_is_pythondiv(bool pythondivision) { m_pythondiv = pythondivision; }

private:
    bool m_pythondiv = true;
};

}  // namespace qx::op::v1
