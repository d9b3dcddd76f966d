#pragma once
// CumSum: running sums along an axis. Inputs: data (numeric), axis (integer scalar, negative
// counts from the end; absent means 0). "exclusive" leaves the element itself out of its sum
// (the first sum is 0); "reverse" sums from the end of the axis. The output has data's type and
// shape.

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class CumSum : public Op {
public:
    QX_OP("CumSum", "opset3");
    CumSum() = default;
    CumSum(const Output<Node>& data, const Output<Node>& axis, bool exclusive = false, bool reverse = false);
    explicit CumSum(const Output<Node>& data, bool exclusive = false, bool reverse = false);
    ~CumSum() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    bool is_exclusive() const { return m_exclusive; }
    bool is_reverse() const { return m_reverse; }

private:
    bool m_exclusive = false;
    bool m_reverse = false;
};

}  // namespace qx::op::v0
