#pragma once
// v1::Split: the data cut along one axis into equal parts, one output each.
// Inputs: data, axis (integer scalar, negative counts from the end). Attribute "num_splits":
// the number of parts, which must divide the axis' length.

#include "quorvix/op/op.hpp"

namespace qx::op::v1 {

class Split : public Op {
public:
    QX_OP("Split", "opset1");
    Split() = default;
    Split(const Output<Node>& data, const Output<Node>& axis, size_t num_splits);
    ~Split() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;

    size_t get_num_splits() const { return m_num_splits; }
    void set_num_splits(size_t num_splits) { m_num_splits = num_splits; }

private:
    size_t m_num_splits = 0;
};

}  // namespace qx::op::v1
