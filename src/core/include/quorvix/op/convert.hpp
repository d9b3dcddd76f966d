#pragma once
// qx::op::v0::Convert: the input's values converted to another element type, same shape.
// Attribute "destination_type". Conversion follows element_convert.hpp (one rounding, integers
// saturate) for every numeric type, packed and 8-bit float types included; string converts only
// to string. Bounds convert along (integer bounds keep "unbounded": the largest value of the
// source type becomes the largest of the destination type); value symbols pass through
// conversions between integer types.

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class Convert : public Op {
public:
    QX_OP("Convert", "opset1");

    Convert() = default;
    Convert(const Output<Node>& arg, const element::Type& destination_type);
    ~Convert() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;

    const element::Type& get_destination_type() const { return m_destination_type; }
    // Does not revalidate.
    void set_destination_type(const element::Type& destination_type) { m_destination_type = destination_type; }

private:
    bool evaluate_bound(TensorVector& output_values, bool upper) const;

    element::Type m_destination_type;
};

}  // namespace qx::op::v0
