#pragma once
// v1::Transpose: the data with its axes permuted.
// Inputs: data, order (1-D integer; output axis i is input axis order[i]). An empty order
// reverses the axes.

#include "quorvix/op/op.hpp"

namespace qx::op::v1 {

class Transpose : public Op {
public:
    QX_OP("Transpose", "opset1");
    Transpose() = default;
    Transpose(const Output<Node>& data, const Output<Node>& order);
    ~Transpose() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;
};

}  // namespace qx::op::v1
