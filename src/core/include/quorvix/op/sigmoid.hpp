/*
 * Declares the Sigmoid operation node. It does not override validate_and_infer_types, so its
 * output type and shape come from UnaryElementwiseArithmetic; it adds its own cloning onto new
 * inputs and direct evaluation on tensors.
 */
#pragma once
// qx::op::v0::Sigmoid: element-wise 1 / (1 + exp(-x)).

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Sigmoid : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Sigmoid", "opset1", util::UnaryElementwiseArithmetic);
    Sigmoid() = default;
    explicit Sigmoid(const Output<Node>& arg);
    ~Sigmoid() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
