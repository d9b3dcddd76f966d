/*
 * Declares the opset1 Sqrt operation, a single-input node type built on
 * util::UnaryElementwiseArithmetic that adds only its own cloning and evaluation overrides.
 */
#pragma once
// qx::op::v0::Sqrt: element-wise the square root.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Sqrt : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Sqrt", "opset1", util::UnaryElementwiseArithmetic);
    Sqrt() = default;
    // explicit stops an Output<Node> from turning silently into a Sqrt node where a node is
    // expected.
    explicit Sqrt(const Output<Node>& arg);
    ~Sqrt() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
