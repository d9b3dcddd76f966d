#pragma once
// qx::op::v1::LogicalNot: not a, element by element, for a boolean (or dynamic) input; the
// output has the input's shape.

#include "quorvix/op/op.hpp"

namespace qx::op::v1 {

class LogicalNot : public Op {
public:
    QX_OP("LogicalNot", "opset1");
    LogicalNot() = default;
    explicit LogicalNot(const Output<Node>& arg);

    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v1
