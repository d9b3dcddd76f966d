#pragma once
// Det: the determinants of square matrices. Input [..., M, M] of a floating-point type; output
// [...] of the same type. No opset holds it; front ends build it. Evaluates f32 and f64 (LU
// factorisation with partial pivoting, in f64).

#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class Det : public Op {
public:
    QX_OP("Det", "internal");
    Det() = default;
    explicit Det(const Output<Node>& arg);
    ~Det() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor&) override { return true; }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::internal
