#pragma once
// v1::VariadicSplit: the data cut along one axis into parts of given lengths, one output each.
// Inputs: data, axis (integer scalar, negative counts from the end), split_lengths (1-D integer,
// one entry per output; the lengths add up to the axis' length, and one entry may be -1 for the
// rest). The number of outputs is the length of split_lengths, which must be known.

#include "quorvix/op/op.hpp"

namespace qx::op::v1 {

class VariadicSplit : public Op {
public:
    QX_OP("VariadicSplit", "opset1");
    VariadicSplit() = default;
    VariadicSplit(const Output<Node>& data, const Output<Node>& axis, const Output<Node>& split_lengths);
    ~VariadicSplit() override;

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
