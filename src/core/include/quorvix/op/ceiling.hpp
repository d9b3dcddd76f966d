/*
 * Declares the opset1 Ceiling node over one input; it inherits type checking from
 * UnaryElementwiseArithmetic and overrides only cloning and evaluation.
 */
#pragma once
// qx::op::v0::Ceiling: element-wise the smallest integer not below x.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Ceiling : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Ceiling", "opset1", util::UnaryElementwiseArithmetic);
    Ceiling() = default;
    // explicit keeps a bare Output<Node> from converting into a Ceiling implicitly.
    explicit Ceiling(const Output<Node>& arg);
    ~Ceiling() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
