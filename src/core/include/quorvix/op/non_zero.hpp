#pragma once
// NonZero: the coordinates of the non-zero elements of data, one column per element in row-major
// order: an output of shape [rank, count] and element type "output_type" (i32 or i64). A scalar
// counts as rank 1.

#include "quorvix/op/op.hpp"

namespace qx::op::v3 {

class NonZero : public Op {
public:
    QX_OP("NonZero", "opset3");
    NonZero() = default;
    explicit NonZero(const Output<Node>& data, const element::Type& output_type = element::i64);
    ~NonZero() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    const element::Type& get_output_type() const { return m_output_type; }
    void set_output_type(const element::Type& type) { m_output_type = type; }
    using Node::set_output_type;

private:
    element::Type m_output_type = element::i64;
};

}  // namespace qx::op::v3
