/*
 * Declares the Mish node on one input; it overrides only cloning and evaluation, so shape and type
 * inference come from UnaryElementwiseArithmetic.
 */
#pragma once
// qx::op::v4::Mish: element-wise x * tanh(ln(1 + exp(x))).

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v4 {

class Mish : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Mish", "opset4", util::UnaryElementwiseArithmetic);
    Mish() = default;
    // Being explicit, this constructor never turns an Output into a Mish node implicitly.
    explicit Mish(const Output<Node>& arg);
    ~Mish() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v4
