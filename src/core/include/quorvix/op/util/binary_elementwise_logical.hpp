#pragma once
// qx::op::util::BinaryElementwiseLogical: the base of logical operations over two broadcasting
// boolean operands (LogicalAnd, LogicalOr, LogicalXor).
//
// Attribute "auto_broadcast" (default "numpy"; see attr_types.hpp). Inference: both inputs are
// boolean (or dynamic); the output is boolean with the broadcast of the input shapes.

#include "quorvix/op/op.hpp"
#include "quorvix/op/util/attr_types.hpp"

namespace qx::op::util {

class BinaryElementwiseLogical : public Op {
public:
    QX_OP("BinaryElementwiseLogical", "util");
    ~BinaryElementwiseLogical() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;

    const AutoBroadcastSpec& get_autob() const { return m_autob; }
    // Does not revalidate.
    void set_autob(const AutoBroadcastSpec& autob) { m_autob = autob; }

protected:
    explicit BinaryElementwiseLogical(const AutoBroadcastSpec& autob = AutoBroadcastType::NUMPY)
        : m_autob(autob) {}
    BinaryElementwiseLogical(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& autob)
        : Op({a, b}),
          m_autob(autob) {}

private:
    AutoBroadcastSpec m_autob{AutoBroadcastType::NUMPY};
};

}  // namespace qx::op::util
