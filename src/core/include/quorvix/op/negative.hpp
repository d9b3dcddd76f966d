/*
 * Declares the Negative node on one input; it overrides only cloning and evaluation, so shape and
 * type inference come from UnaryElementwiseArithmetic.
 */
#pragma once
// qx::op::v0::Negative: element-wise -x.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Negative : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Negative", "opset1", util::UnaryElementwiseArithmetic);
    Negative() = default;
    // Being explicit, this constructor never turns an Output into a Negative node implicitly.
    explicit Negative(const Output<Node>& arg);
    ~Negative() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
