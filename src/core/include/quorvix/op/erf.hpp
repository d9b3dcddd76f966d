/*
 * A one-input node that applies erf to each element. It inherits validation from
 * UnaryElementwiseArithmetic and adds copying onto new inputs and evaluation.
 */
#pragma once
// qx::op::v0::Erf: element-wise the Gauss error function.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Erf : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Erf", "opset1", util::UnaryElementwiseArithmetic);
    Erf() = default;
    // explicit stops a node output from converting implicitly.
    explicit Erf(const Output<Node>& arg);
    ~Erf() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
