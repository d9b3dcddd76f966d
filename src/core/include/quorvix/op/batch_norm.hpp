#pragma once
// qx::op::v5::BatchNormInference: gamma * (x - mean) / sqrt(variance + epsilon) + beta per channel.
// Inputs, in order: data (rank 2 or more, channels on axis 1), gamma, beta, mean, variance (each
// 1D with one value per channel), all of one floating-point element type. Attribute "epsilon"
// (double, not negative).

#include "quorvix/op/op.hpp"

namespace qx::op::v5 {

class BatchNormInference : public Op {
public:
    QX_OP("BatchNormInference", "opset5");
    BatchNormInference() = default;
    BatchNormInference(const Output<Node>& data,
                       const Output<Node>& gamma,
                       const Output<Node>& beta,
                       const Output<Node>& mean,
                       const Output<Node>& variance,
                       double epsilon);
    ~BatchNormInference() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    double get_eps_value() const { return m_epsilon; }
    void set_eps_value(double epsilon) { m_epsilon = epsilon; }

private:
    double m_epsilon = 0.0;
};

}  // namespace qx::op::v5
