#pragma once
// qx::op::v1::Add: a + b. Integers wrap around on overflow, as numpy's do.
// Element by element over broadcasting operands; see BinaryElementwiseArithmetic.

#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"

namespace qx::op::v1 {

class Add : public util::BinaryElementwiseArithmetic {
public:
    QX_OP("Add", "opset1", util::BinaryElementwiseArithmetic);
    Add() = default;
    Add(const Output<Node>& a,
        const Output<Node>& b,
        const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
};

}  // namespace qx::op::v1
