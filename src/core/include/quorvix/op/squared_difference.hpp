#pragma once
// qx::op::v0::SquaredDifference: (a - b) * (a - b). Integers wrap around on overflow.
// Element by element over broadcasting operands; see BinaryElementwiseArithmetic.

#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class SquaredDifference : public util::BinaryElementwiseArithmetic {
public:
    QX_OP("SquaredDifference", "opset1", util::BinaryElementwiseArithmetic);
    SquaredDifference() = default;
    SquaredDifference(const Output<Node>& a,
                      const Output<Node>& b,
                      const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
