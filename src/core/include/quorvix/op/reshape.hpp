#pragma once
// v1::Reshape: the data with a new shape of the same element count.
// Inputs: data, target shape (1-D integer). Attribute "special_zero": a 0 in the target copies
// the data's dimension at that index (when false, 0 is a zero-length dimension). One -1 entry
// is inferred from the element count. A target that is not constant gives what its bounds tell
// (intervals, or only the rank).

#include "quorvix/op/op.hpp"

namespace qx::op::v1 {

class Reshape : public Op {
public:
    QX_OP("Reshape", "opset1");
    Reshape() = default;
    Reshape(const Output<Node>& data, const Output<Node>& target_shape, bool special_zero);
    ~Reshape() override;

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
    // The output's shape for data of shape `data` and this target shape.
    Shape output_shape(const Shape& data, const Tensor& target_shape) const;

    bool get_special_zero() const { return m_special_zero; }
    void set_special_zero(bool special_zero) { m_special_zero = special_zero; }

private:
    bool m_special_zero = false;
};

}  // namespace qx::op::v1
