/*
 * A one-input node computing e^x per element, with validation inherited from
 * UnaryElementwiseArithmetic.
 */
#pragma once
// qx::op::v0::Exp: element-wise e to the power x.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Exp : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Exp", "opset1", util::UnaryElementwiseArithmetic);
    Exp() = default;
    explicit Exp(const Output<Node>& arg);
    ~Exp() override;

    // Builds a fresh Exp on the given inputs.
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
