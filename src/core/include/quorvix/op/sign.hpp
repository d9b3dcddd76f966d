#pragma once
// qx::op::v0::Sign: element-wise -1, 0 or 1 by the sign of x, for real and integer inputs (NaN
// stays NaN, -0 gives 0).

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Sign : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Sign", "opset1", util::UnaryElementwiseArithmetic);
    Sign() = default;
    explicit Sign(const Output<Node>& arg);
    ~Sign() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
