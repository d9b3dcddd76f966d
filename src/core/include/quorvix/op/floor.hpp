/*
 * A one-input node that rounds each element down, with validation inherited from
 * UnaryElementwiseArithmetic.
 */
#pragma once
// qx::op::v0::Floor: element-wise the largest integer not above x.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Floor : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Floor", "opset1", util::UnaryElementwiseArithmetic);
    Floor() = default;
    explicit Floor(const Output<Node>& arg);
    ~Floor() override;

    // Builds a Floor on the given inputs; the class holds no attributes of its own, so there is
    // nothing else to carry over.
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
