/*
 * Declares the Sin operation node on one input. Type and shape inference are inherited from
 * UnaryElementwiseArithmetic, since no override appears here; cloning and tensor evaluation are
 * declared by Sin itself.
 */
#pragma once
// qx::op::v0::Sin: element-wise the sine (radians).

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Sin : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Sin", "opset1", util::UnaryElementwiseArithmetic);
    Sin() = default;
    explicit Sin(const Output<Node>& arg);
    ~Sin() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
