#pragma once
// BitCast: the elements' bits read as another element type of the same width, the shape kept.
// No opset holds it; front ends build it. Attribute "destination_type": the type read as.

#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class BitCast : public Op {
public:
    QX_OP("BitCast", "internal");
    BitCast() = default;
    BitCast(const Output<Node>& arg, const element::Type& destination_type);
    ~BitCast() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override { return true; }

    const element::Type& get_destination_type() const { return m_destination_type; }

private:
    element::Type m_destination_type;
};

}  // namespace qx::op::internal
