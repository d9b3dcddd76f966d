#pragma once
// qx::op::v6::MVN: mean-variance normalisation over the axes of input 1.
//   y = x - mean                                  without "normalize_variance"
//   y = (x - mean) / sqrt(variance + eps)         "eps_mode" "inside_sqrt"
//   y = (x - mean) / (sqrt(variance) + eps)       "eps_mode" "outside_sqrt"
// with mean and (biased) variance taken over the axes. Inputs: data (floating point) and axes (an
// integer 1D tensor; negative axes count from the end). Attributes "normalize_variance" (bool),
// "eps" (float), "eps_mode".

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op {

enum class MVNEpsMode { INSIDE_SQRT, OUTSIDE_SQRT };

namespace v6 {

class MVN : public Op {
public:
    QX_OP("MVN", "opset6");
    MVN() = default;
    MVN(const Output<Node>& data,
        const Output<Node>& reduction_axes,
        bool normalize_variance,
        float eps,
        MVNEpsMode eps_mode);
    ~MVN() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    bool get_normalize_variance() const { return m_normalize_variance; }
    void set_normalize_variance(bool normalize_variance) { m_normalize_variance = normalize_variance; }
    float get_eps() const { return m_eps; }
    void set_eps(float eps) { m_eps = eps; }
    MVNEpsMode get_eps_mode() const { return m_eps_mode; }
    void set_eps_mode(MVNEpsMode eps_mode) { m_eps_mode = eps_mode; }

private:
    bool m_normalize_variance = true;
    float m_eps = 0.0f;
    MVNEpsMode m_eps_mode = MVNEpsMode::INSIDE_SQRT;
};

}  // namespace v6
}  // namespace qx::op

namespace qx {

template <>
EnumNames<op::MVNEpsMode>& EnumNames<op::MVNEpsMode>::get();

template <>
class AttributeAdapter<op::MVNEpsMode> : public EnumAttributeAdapterBase<op::MVNEpsMode> {
public:
    QX_RTTI("AttributeAdapter<op::MVNEpsMode>");
    explicit AttributeAdapter(op::MVNEpsMode& value) : EnumAttributeAdapterBase<op::MVNEpsMode>(value) {}
};

std::ostream& operator<<(std::ostream& s, const op::MVNEpsMode& mode);

}  // namespace qx
