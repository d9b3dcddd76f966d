/*
 * Declares the opset1 Abs node over one input; it inherits validate_and_infer_types from
 * UnaryElementwiseArithmetic and overrides only cloning onto new inputs and evaluation.
 */
#pragma once
// qx::op::v0::Abs: element-wise |x|.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Abs : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Abs", "opset1", util::UnaryElementwiseArithmetic);
    Abs() = default;
    explicit Abs(const Output<Node>& arg);
    ~Abs() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
