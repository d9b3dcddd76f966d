#pragma once
// qx::op::v4::SoftPlus: element-wise ln(1 + exp(x)), computed without overflow for large x.

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v4 {

class SoftPlus : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("SoftPlus", "opset4", util::UnaryElementwiseArithmetic);
    SoftPlus() = default;
    explicit SoftPlus(const Output<Node>& arg);
    ~SoftPlus() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v4
