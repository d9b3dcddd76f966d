#pragma once
// qx::op::v1::ReduceMean: the mean (integers: the sum divided by the count, truncated)
// over the axes of input 1 (see util::ReductionBase).

#include "quorvix/op/util/arithmetic_reduction.hpp"

namespace qx::op::v1 {

class ReduceMean : public util::ArithmeticReduction {
public:
    QX_OP("ReduceMean", "opset1", util::ArithmeticReduction);
    ReduceMean() = default;
    ReduceMean(const Output<Node>& arg, const Output<Node>& reduction_axes, bool keep_dims = false);
    ~ReduceMean() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v1
