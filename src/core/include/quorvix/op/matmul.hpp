#pragma once
// qx::op::v0::MatMul: matrix product with numpy's rules.
//
// Inputs A and B of one element type. The last two axes of each are the matrices, the axes
// before them batch axes that broadcast against each other (numpy rules). transpose_a /
// transpose_b swap the last two axes of an input of rank 2 or more first. A 1-D A is a row
// [1, K] and a 1-D B a column [K, 1] (their transpose flags are ignored); the axis added for
// them is removed from the result again. Scalars are refused.

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class MatMul : public Op {
public:
    QX_OP("MatMul", "opset1");

    MatMul() = default;
    MatMul(const Output<Node>& A, const Output<Node>& B, bool transpose_a = false, bool transpose_b = false);
    ~MatMul() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    bool get_transpose_a() const { return m_transpose_a; }
    bool get_transpose_b() const { return m_transpose_b; }
    void set_transpose_a(bool transpose_a) { m_transpose_a = transpose_a; }
    void set_transpose_b(bool transpose_b) { m_transpose_b = transpose_b; }

private:
    bool m_transpose_a = false;
    bool m_transpose_b = false;
};

}  // namespace qx::op::v0
