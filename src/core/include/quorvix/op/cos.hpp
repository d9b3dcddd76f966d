/*
 * A one-input node that takes the cosine of each element. It inherits validation from
 * UnaryElementwiseArithmetic and adds only copying and evaluation.
 */
#pragma once
// qx::op::v0::Cos: element-wise the cosine (radians).

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Cos : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Cos", "opset1", util::UnaryElementwiseArithmetic);
    Cos() = default;
    // explicit keeps a node output from silently turning into a Cos.
    explicit Cos(const Output<Node>& arg);
    ~Cos() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
