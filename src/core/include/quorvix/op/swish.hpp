#pragma once
// qx::op::v4::Swish: x * sigmoid(beta * x). Input 1, optional, is beta: a scalar of the data's
// element type (1 when absent).

#include "quorvix/op/op.hpp"

namespace qx::op::v4 {

class Swish : public Op {
public:
    QX_OP("Swish", "opset4");
    Swish() = default;
    explicit Swish(const Output<Node>& data);
    Swish(const Output<Node>& data, const Output<Node>& beta);
    ~Swish() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v4
