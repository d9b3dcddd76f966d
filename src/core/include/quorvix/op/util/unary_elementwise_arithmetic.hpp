#pragma once
// qx::op::util::UnaryElementwiseArithmetic: the base of element-wise operations of one numeric
// input (Abs, Relu, Exp, ...). The output has the input's element type and shape; a boolean or
// string input is refused. They compute in place (OpTrait::in_place).

#include "quorvix/op/op.hpp"

namespace qx::op::util {

class UnaryElementwiseArithmetic : public Op {
public:
    QX_OP("UnaryElementwiseArithmetic", "util");
    ~UnaryElementwiseArithmetic() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    OpTraits get_traits() const override { return OpTrait::in_place; }

protected:
    UnaryElementwiseArithmetic() = default;
    explicit UnaryElementwiseArithmetic(const Output<Node>& arg) : Op({arg}) {}

    // The checks and output type of validate_and_infer_types, for operations that add their own.
    void validate_and_infer_elementwise_arithmetic();
};

}  // namespace qx::op::util
