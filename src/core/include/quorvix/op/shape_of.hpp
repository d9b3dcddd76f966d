#pragma once
// ShapeOf: the shape of its input as a 1-D integer tensor.
//   v0: i64 output.
//   v3: attribute "output_type", i64 (default) or i32.
// Both give value bounds and symbols from the input's partial shape alone, so shape
// computations over dynamic dimensions infer intervals.

#include "quorvix/op/op.hpp"

namespace qx::op {
namespace v0 {

class ShapeOf : public Op {
public:
    QX_OP("ShapeOf", "opset1");
    ShapeOf() = default;
    explicit ShapeOf(const Output<Node>& arg);
    ~ShapeOf() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;
    OpTraits get_traits() const override { return OpTrait::shape_only; }
};

}  // namespace v0

namespace v3 {

class ShapeOf : public Op {
public:
    QX_OP("ShapeOf", "opset3");
    ShapeOf() = default;
    explicit ShapeOf(const Output<Node>& arg, const element::Type& output_type = element::i64);
    ~ShapeOf() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;
    OpTraits get_traits() const override { return OpTrait::shape_only; }

    const element::Type& get_output_type() const { return m_output_type; }
    void set_output_type(const element::Type& output_type) { m_output_type = output_type; }
    // Node::set_output_type stays reachable beside the attribute setter.
    using Node::set_output_type;

private:
    element::Type m_output_type = element::i64;
};

}  // namespace v3
}  // namespace qx::op
