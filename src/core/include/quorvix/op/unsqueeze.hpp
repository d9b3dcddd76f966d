#pragma once
// v0::Unsqueeze: the data with axes of length 1 inserted.
// Inputs: data, axes (an integer scalar or 1-D tensor of positions in the output, negative values
// counting from its end; each position at most once).

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class Unsqueeze : public Op {
public:
    QX_OP("Unsqueeze", "opset1");
    Unsqueeze() = default;
    Unsqueeze(const Output<Node>& data, const Output<Node>& axes);
    ~Unsqueeze() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;
    OpTraits get_traits() const override { return OpTrait::view; }
    // The output's shape for these inputs (what evaluate gives).
    Shape output_shape(const TensorVector& inputs) const;
};

}  // namespace qx::op::v0
