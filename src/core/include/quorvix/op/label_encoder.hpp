#pragma once
// qx::op::internal::LabelEncoder: each element of x replaced by the value its key maps to.
// No opset holds it; the ONNX front end builds it.
//
// Inputs: 0 x (any shape), 1 keys (1-D, x's element type), 2 values (1-D, as many as keys, the
// output's element type), 3 default (a scalar of the values' type, for elements that match no
// key). Element types: string, i16, i32, i64, f32, f64. Real keys match equal values, and NaN
// matches NaN. Keys must be distinct; the first of repeated keys wins.

#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class LabelEncoder : public Op {
public:
    QX_OP("LabelEncoder", "internal");
    LabelEncoder() = default;
    LabelEncoder(const Output<Node>& x, const Output<Node>& keys, const Output<Node>& values, const Output<Node>& fallback);
    ~LabelEncoder() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override { return true; }
};

}  // namespace qx::op::internal
