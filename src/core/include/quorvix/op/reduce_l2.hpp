#pragma once
// qx::op::v4::ReduceL2: the Euclidean norm, sqrt(sum(x^2)) over the axes of input 1 (see util::ReductionBase).

#include "quorvix/op/util/arithmetic_reduction.hpp"

namespace qx::op::v4 {

class ReduceL2 : public util::ArithmeticReduction {
public:
    QX_OP("ReduceL2", "opset4", util::ArithmeticReduction);
    ReduceL2() = default;
    ReduceL2(const Output<Node>& arg, const Output<Node>& reduction_axes, bool keep_dims = false);
    ~ReduceL2() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v4
