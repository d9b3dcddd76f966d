#pragma once
// qx::op::util::BinaryElementwiseArithmetic: the base of arithmetic operations over two
// broadcasting operands (Add, Subtract, Multiply, Divide, Power, Maximum, Minimum, ...).
//
// Attribute "auto_broadcast" (default "numpy"; see attr_types.hpp). Inference: both inputs share
// one element type, which must not be boolean or string; the output has that type and the
// broadcast of the input shapes. Derived operations add clone_with_new_inputs and evaluate.
// They compute in place (OpTrait::in_place).

#include "quorvix/op/op.hpp"
#include "quorvix/op/util/attr_types.hpp"

namespace qx::op::util {

class BinaryElementwiseArithmetic : public Op {
public:
    QX_OP("BinaryElementwiseArithmetic", "util");
    ~BinaryElementwiseArithmetic() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    OpTraits get_traits() const override { return OpTrait::in_place; }

    const AutoBroadcastSpec& get_autob() const { return m_autob; }
    // Does not revalidate.
    void set_autob(const AutoBroadcastSpec& autob) { m_autob = autob; }

protected:
    explicit BinaryElementwiseArithmetic(const AutoBroadcastSpec& autob = AutoBroadcastType::NUMPY)
        : m_autob(autob) {}
    BinaryElementwiseArithmetic(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& autob)
        : Op({a, b}),
          m_autob(autob) {}

private:
    AutoBroadcastSpec m_autob{AutoBroadcastType::NUMPY};
};

}  // namespace qx::op::util
