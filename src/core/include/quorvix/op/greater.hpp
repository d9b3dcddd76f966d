#pragma once
// qx::op::v1::Greater: a > b, element by element over broadcasting operands, as booleans
// (comparisons with NaN are false except NotEqual's); see BinaryElementwiseComparison.

#include "quorvix/op/util/binary_elementwise_comparison.hpp"

namespace qx::op::v1 {

class Greater : public util::BinaryElementwiseComparison {
public:
    QX_OP("Greater", "opset1", util::BinaryElementwiseComparison);
    Greater() = default;
    Greater(const Output<Node>& a,
            const Output<Node>& b,
            const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v1
