/*
 * Declares the opset4 HSwish as a one-input element-wise op: it inherits shape and type inference
 * from UnaryElementwiseArithmetic and adds only cloning and evaluation.
 */
#pragma once
// qx::op::v4::HSwish: element-wise x * min(max(x + 3, 0), 6) / 6.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v4 {

class HSwish : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("HSwish", "opset4", util::UnaryElementwiseArithmetic);
    HSwish() = default;
    // Being explicit, this constructor stops a lone Output from turning into an HSwish by implicit
    // conversion.
    explicit HSwish(const Output<Node>& arg);
    ~HSwish() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v4
