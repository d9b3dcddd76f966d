#pragma once
// qx::op::v1::ReduceLogicalOr: logical or (false for an empty reduction)
// over the axes of input 1 (see util::ReductionBase).

#include "quorvix/op/util/logical_reduction.hpp"

namespace qx::op::v1 {

class ReduceLogicalOr : public util::LogicalReduction {
public:
    QX_OP("ReduceLogicalOr", "opset1", util::LogicalReduction);
    ReduceLogicalOr() = default;
    ReduceLogicalOr(const Output<Node>& arg, const Output<Node>& reduction_axes, bool keep_dims = false);
    ~ReduceLogicalOr() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v1
