/*
 * Declares the Log node on one input; it overrides only cloning and evaluation, so shape and type
 * inference come from UnaryElementwiseArithmetic.
 */
#pragma once
// qx::op::v0::Log: element-wise the natural logarithm.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Log : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Log", "opset1", util::UnaryElementwiseArithmetic);
    Log() = default;
    // Being explicit, this constructor never turns an Output into a Log node implicitly.
    explicit Log(const Output<Node>& arg);
    ~Log() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
