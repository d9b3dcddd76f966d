#pragma once
// v13::FakeConvert: emulates storing the data in an 8-bit float type.
// Inputs: data (f32, f16 or bf16), scale and optionally shift (both of the data's type,
// broadcasting numpy-style to the data's shape). Attribute "destination_type": "f8e4m3" or
// "f8e5m2". Each value x becomes
//     (f8(x * scale - shift) + shift) / scale
// where f8 rounds to the destination type as ml_dtypes does (nearest, ties to even) after
// saturating to its largest finite magnitude (448 or 57344); NaN stays NaN. Each arithmetic step
// rounds to the data's type.

#include <string>

#include "quorvix/op/op.hpp"

namespace qx::op::v13 {

class FakeConvert : public Op {
public:
    QX_OP("FakeConvert", "opset13");
    FakeConvert() = default;
    FakeConvert(const Output<Node>& data, const Output<Node>& scale, const std::string& destination_type = "f8e4m3");
    FakeConvert(const Output<Node>& data,
                const Output<Node>& scale,
                const Output<Node>& shift,
                const std::string& destination_type = "f8e4m3");
    ~FakeConvert() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    // The destination type's name ("f8e4m3").
    const std::string& get_destination_type() const { return m_destination_type; }
    void set_destination_type(const std::string& destination_type) { m_destination_type = destination_type; }
    element::Type get_destination_element_type() const { return element::Type(m_destination_type); }

private:
    std::string m_destination_type = "f8e4m3";
};

}  // namespace qx::op::v13
