#pragma once
// v0::Concat: its inputs joined along one axis.
// Attribute "axis" (int64; negative counts from the end). Inputs: one or more tensors of one
// element type and one rank, equal in every dimension but the axis.

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class Concat : public Op {
public:
    QX_OP("Concat", "opset1");
    Concat() = default;
    Concat(const OutputVector& args, int64_t axis);
    Concat(const NodeVector& args, int64_t axis);
    ~Concat() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;

    // The attribute as given (possibly negative).
    int64_t get_axis() const { return m_axis; }
    void set_axis(int64_t axis) { m_axis = axis; }
    // The axis counted from the front, once validation knew the rank; the attribute before.
    int64_t get_concatenation_axis() const { return m_concat_axis; }
    void set_concatenation_axis(int64_t axis) { m_concat_axis = axis; }

private:
    int64_t m_axis = 0;
    int64_t m_concat_axis = 0;
};

}  // namespace qx::op::v0
