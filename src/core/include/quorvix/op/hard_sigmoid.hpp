#pragma once
// qx::op::v0::HardSigmoid: max(0, min(1, alpha * x + beta)). Inputs: data, alpha, beta; alpha and
// beta are scalars of the data's element type.

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class HardSigmoid : public Op {
public:
    QX_OP("HardSigmoid", "opset1");
    HardSigmoid() = default;
    HardSigmoid(const Output<Node>& data, const Output<Node>& alpha, const Output<Node>& beta);
    ~HardSigmoid() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
