#pragma once
// qx::op::v1::LogicalOr: a or b, element by element over broadcasting boolean operands; see
// BinaryElementwiseLogical.

#include "quorvix/op/util/binary_elementwise_logical.hpp"

namespace qx::op::v1 {

class LogicalOr : public util::BinaryElementwiseLogical {
public:
    QX_OP("LogicalOr", "opset1", util::BinaryElementwiseLogical);
    LogicalOr() = default;
    LogicalOr(const Output<Node>& a,
              const Output<Node>& b,
              const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v1
