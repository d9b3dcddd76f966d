/*
 * Declares the opset1 Tanh operation, a single-input node type built on
 * util::UnaryElementwiseArithmetic whose own members are only cloning and evaluation overrides.
 */
#pragma once
// qx::op::v0::Tanh: element-wise the hyperbolic tangent.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Tanh : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Tanh", "opset1", util::UnaryElementwiseArithmetic);
    Tanh() = default;
    // explicit keeps an Output<Node> from converting implicitly into a Tanh node where a node is
    // expected.
    explicit Tanh(const Output<Node>& arg);
    ~Tanh() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
