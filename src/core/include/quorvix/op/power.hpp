#pragma once
// qx::op::v1::Power: a raised to the power b (std::pow for real types). Integers: exact powers that
// wrap around on overflow, as numpy's do; a negative exponent, which numpy refuses, gives the
// integer part of the true value: 1 for a base of 1, +1 or -1 for -1, and 0 for every other
// base, 0 included.
// Element by element over broadcasting operands; see BinaryElementwiseArithmetic.

#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"

namespace qx::op::v1 {

class Power : public util::BinaryElementwiseArithmetic {
public:
    QX_OP("Power", "opset1", util::BinaryElementwiseArithmetic);
    Power() = default;
    Power(const Output<Node>& a,
          const Output<Node>& b,
          const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v1
