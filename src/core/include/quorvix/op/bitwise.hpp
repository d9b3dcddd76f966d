#pragma once
// Bitwise operations over integer (and, except the shifts, boolean) tensors; the output has the
// input's element type.
//
//   qx::op::v13::BitwiseAnd, BitwiseOr, BitwiseXor   two broadcasting operands of one type
//   qx::op::v13::BitwiseNot                          one operand (on booleans: logical not)
//   qx::op::v15::BitwiseLeftShift, BitwiseRightShift two broadcasting integer operands; the
//       second gives the shift of each element. A shift by the type's width or more (or by a
//       negative amount) shifts every bit out: 0, or -1 for a negative value shifted right,
//       whose sign bit fills in.
//
// Attribute "auto_broadcast" of the binary forms (default "numpy").

#include "quorvix/op/op.hpp"
#include "quorvix/op/util/attr_types.hpp"

namespace qx::op::util {

// The base of the binary bitwise operations: operands of one integer or boolean type.
class BinaryElementwiseBitwise : public Op {
public:
    QX_OP("BinaryElementwiseBitwise", "util");
    ~BinaryElementwiseBitwise() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;

    const AutoBroadcastSpec& get_autob() const { return m_autob; }
    void set_autob(const AutoBroadcastSpec& autob) { m_autob = autob; }

protected:
    BinaryElementwiseBitwise() = default;
    BinaryElementwiseBitwise(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& autob)
        : Op({a, b}),
          m_autob(autob) {}
    // Whether booleans are taken (not by the shifts).
    virtual bool allows_boolean() const { return true; }

private:
    AutoBroadcastSpec m_autob{AutoBroadcastType::NUMPY};
};

}  // namespace qx::op::util

#define QX_DECLARE_BITWISE_BINARY(NAME, OPSET, EXTRA)                                            \
    class NAME : public util::BinaryElementwiseBitwise {                                         \
    public:                                                                                      \
        QX_OP(#NAME, OPSET, util::BinaryElementwiseBitwise);                                     \
        NAME() = default;                                                                        \
        NAME(const Output<Node>& a, const Output<Node>& b,                                       \
             const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);                \
        ~NAME() override;                                                                        \
        std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;  \
        bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;         \
        bool has_evaluate() const override;                                                      \
        EXTRA                                                                                    \
    };

namespace qx::op::v13 {

QX_DECLARE_BITWISE_BINARY(BitwiseAnd, "opset13", )
QX_DECLARE_BITWISE_BINARY(BitwiseOr, "opset13", )
QX_DECLARE_BITWISE_BINARY(BitwiseXor, "opset13", )

class BitwiseNot : public Op {
public:
    QX_OP("BitwiseNot", "opset13");
    BitwiseNot() = default;
    explicit BitwiseNot(const Output<Node>& arg);
    ~BitwiseNot() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v13

namespace qx::op::v15 {

QX_DECLARE_BITWISE_BINARY(BitwiseLeftShift, "opset15", protected : bool allows_boolean() const override { return false; })
QX_DECLARE_BITWISE_BINARY(BitwiseRightShift, "opset15", protected : bool allows_boolean() const override { return false; })

}  // namespace qx::op::v15

#undef QX_DECLARE_BITWISE_BINARY
