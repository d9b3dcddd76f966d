#pragma once
// qx::op::v1::Select: element by element, `then` where `cond` is true and `else` elsewhere
// (numpy.where).
//
// Inputs: cond (boolean), then and else (one element type, the output's). Attribute
// "auto_broadcast" (default "numpy"): NUMPY broadcasts the three together; PDPD places else onto
// then and cond onto that result; NONE requires three equal shapes.

#include "quorvix/op/op.hpp"
#include "quorvix/op/util/attr_types.hpp"

namespace qx::op::v1 {

class Select : public Op {
public:
    QX_OP("Select", "opset1");
    Select() = default;
    Select(const Output<Node>& cond,
           const Output<Node>& then_value,
           const Output<Node>& else_value,
           const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const AutoBroadcastSpec& get_auto_broadcast() const { return m_auto_broadcast; }
    const AutoBroadcastSpec& get_autob() const { return m_auto_broadcast; }
    // Does not revalidate.
    void set_auto_broadcast(const AutoBroadcastSpec& auto_broadcast) { m_auto_broadcast = auto_broadcast; }

private:
    AutoBroadcastSpec m_auto_broadcast{AutoBroadcastType::NUMPY};
};

}  // namespace qx::op::v1
