#pragma once
// qx::op::v1::ReduceMin: the minimum (NaN wins; an empty reduction gives the highest value)
// over the axes of input 1 (see util::ReductionBase).

#include "quorvix/op/util/arithmetic_reduction.hpp"

namespace qx::op::v1 {

class ReduceMin : public util::ArithmeticReduction {
public:
    QX_OP("ReduceMin", "opset1", util::ArithmeticReduction);
    ReduceMin() = default;
    ReduceMin(const Output<Node>& arg, const Output<Node>& reduction_axes, bool keep_dims = false);
    ~ReduceMin() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
};

}  // namespace qx::op::v1
