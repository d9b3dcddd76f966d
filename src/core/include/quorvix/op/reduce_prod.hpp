/*
 * Declares ReduceProd as an ArithmeticReduction recorded under opset1 with that class as its QX_OP
 * parent. It takes the data and the reduction axes as inputs.
 */
#pragma once
// qx::op::v1::ReduceProd: the product over the axes of input 1 (see util::ReductionBase).

#include "quorvix/op/util/arithmetic_reduction.hpp"

namespace qx::op::v1 {

class ReduceProd : public util::ArithmeticReduction {
public:
    QX_OP("ReduceProd", "opset1", util::ArithmeticReduction);
    ReduceProd() = default;
    ReduceProd(const Output<Node>& arg, const Output<Node>& reduction_axes, bool keep_dims = false);
    ~ReduceProd() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
    // Overrides the bound evaluators as well, so this class gives its own lower and upper bounds
    // for the product.
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
};

}  // namespace qx::op::v1
