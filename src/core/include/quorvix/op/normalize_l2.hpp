#pragma once
// qx::op::v0::NormalizeL2: x divided by the L2 norm over the axes of input 1.
//   y = x / sqrt(sum(x^2) + eps)         "eps_mode" "add"
//   y = x / sqrt(max(sum(x^2), eps))     "eps_mode" "max"
// Inputs: data (floating point) and axes (an integer scalar or 1D tensor; negative axes count from
// the end; no axes normalise each element by itself). Attributes "eps" (float), "eps_mode".

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op {

enum class EpsMode { ADD, MAX };

namespace v0 {

class NormalizeL2 : public Op {
public:
    QX_OP("NormalizeL2", "opset1");
    NormalizeL2() = default;
    NormalizeL2(const Output<Node>& data, const Output<Node>& axes, float eps, EpsMode eps_mode);
    ~NormalizeL2() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    float get_eps() const { return m_eps; }
    void set_eps(float eps) { m_eps = eps; }
    EpsMode get_eps_mode() const { return m_eps_mode; }
    void set_eps_mode(EpsMode eps_mode) { m_eps_mode = eps_mode; }

private:
    float m_eps = 0.0f;
    EpsMode m_eps_mode = EpsMode::ADD;
};

}  // namespace v0
}  // namespace qx::op

namespace qx {

template <>
EnumNames<op::EpsMode>& EnumNames<op::EpsMode>::get();

template <>
class AttributeAdapter<op::EpsMode> : public EnumAttributeAdapterBase<op::EpsMode> {
public:
    QX_RTTI("AttributeAdapter<op::EpsMode>");
    explicit AttributeAdapter(op::EpsMode& value) : EnumAttributeAdapterBase<op::EpsMode>(value) {}
};

std::ostream& operator<<(std::ostream& s, const op::EpsMode& mode);

}  // namespace qx
