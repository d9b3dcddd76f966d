#pragma once
// Gaussian error linear unit, x * Phi(x) with Phi the standard normal distribution function.
//   qx::op::v0::Gelu   the exact form, 0.5 * x * (1 + erf(x / sqrt(2)))
//   qx::op::v7::Gelu   attribute "approximation_mode": "erf" (the exact form, the default) or
//                      "tanh", 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3)))

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op {

enum class GeluApproximationMode { TANH, ERF };

namespace v0 {

class Gelu : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Gelu", "opset2", util::UnaryElementwiseArithmetic);
    Gelu() = default;
    explicit Gelu(const Output<Node>& data);
    ~Gelu() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace v0

namespace v7 {

class Gelu : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Gelu", "opset7", util::UnaryElementwiseArithmetic);
    Gelu() = default;
    explicit Gelu(const Output<Node>& data, GeluApproximationMode mode = GeluApproximationMode::ERF);
    ~Gelu() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    GeluApproximationMode get_approximation_mode() const { return m_approximation_mode; }
    void set_approximation_mode(GeluApproximationMode mode) { m_approximation_mode = mode; }

private:
    GeluApproximationMode m_approximation_mode = GeluApproximationMode::ERF;
};

}  // namespace v7
}  // namespace qx::op

namespace qx {

template <>
EnumNames<op::GeluApproximationMode>& EnumNames<op::GeluApproximationMode>::get();

template <>
class AttributeAdapter<op::GeluApproximationMode> : public EnumAttributeAdapterBase<op::GeluApproximationMode> {
public:
    QX_RTTI("AttributeAdapter<op::GeluApproximationMode>");
    explicit AttributeAdapter(op::GeluApproximationMode& value)
        : EnumAttributeAdapterBase<op::GeluApproximationMode>(value) {}
};

std::ostream& operator<<(std::ostream& s, const op::GeluApproximationMode& mode);

}  // namespace qx
