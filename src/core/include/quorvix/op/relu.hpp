/*
 * Declares Relu as a UnaryElementwiseArithmetic with one data input. Besides evaluate, it
 * overrides evaluate_lower and evaluate_upper; max(x, 0) never decreases, so input bounds map
 * directly to output bounds.
 */
#pragma once
// qx::op::v0::Relu: element-wise max(x, 0).

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Relu : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Relu", "opset1", util::UnaryElementwiseArithmetic);
    Relu() = default;
    // Explicit, so a lone Output never converts to a Relu implicitly.
    explicit Relu(const Output<Node>& arg);
    ~Relu() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
};

}  // namespace qx::op::v0
