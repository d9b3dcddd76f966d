#pragma once
// qx::op::v0::Clamp: every element limited to [min, max]. Attributes "min" and "max" (double,
// min <= max). Integer data is limited to [ceil(min), floor(max)]; NaN stays NaN.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Clamp : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Clamp", "opset1", util::UnaryElementwiseArithmetic);
    Clamp() = default;
    Clamp(const Output<Node>& data, double min, double max);
    ~Clamp() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;

    double get_min() const { return m_min; }
    double get_max() const { return m_max; }
    void set_min(double min) { m_min = min; }
    void set_max(double max) { m_max = max; }

private:
    double m_min = 0.0;
    double m_max = 0.0;
};

}  // namespace qx::op::v0
