#pragma once
// qx::op::Op: the base of operation classes.
//
// An operation class derives from Op (or from another operation class) and declares its type
// record with QX_OP(name, version[, parent]), the parent defaulting to qx::op::Op:
//
//   class Relu : public qx::op::Op {
//   public:
//       QX_OP("Relu", "opset1");
//       Relu() = default;
//       explicit Relu(const qx::Output<qx::Node>& arg) : Op({arg}) {
//           constructor_validate_and_infer_types();
//       }
//       void validate_and_infer_types() override;
//       bool visit_attributes(qx::AttributeVisitor& visitor) override;
//       std::shared_ptr<qx::Node> clone_with_new_inputs(const qx::OutputVector& inputs) const override;
//   };
//
// The leaf constructor validates last, once every member is set.

#include "quorvix/core/node.hpp"
#include "quorvix/base/rtti.hpp"

#define QX_OP_2(TYPE_NAME, VERSION) QX_RTTI_3(TYPE_NAME, VERSION, ::qx::op::Op)
#define QX_OP_3(TYPE_NAME, VERSION, PARENT) QX_RTTI_3(TYPE_NAME, VERSION, PARENT)
#define QX_OP_SELECT(_1, _2, _3, CHOSEN, ...) CHOSEN
#define QX_OP(...) QX_OP_SELECT(__VA_ARGS__, QX_OP_3, QX_OP_2, )(__VA_ARGS__)

namespace qx::op {

class Op : public Node {
public:
    QX_RTTI("Op", "util");
    ~Op() override;

protected:
    Op() = default;
    explicit Op(const OutputVector& arguments) : Node(arguments) {}
};

}  // namespace qx::op
