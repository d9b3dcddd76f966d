#pragma once
// ScaledDotProductAttention: softmax(query key^T * scale + mask) value over the last two axes.
//
// Inputs (query, key and value of one floating-point element type):
//   0 query           [N..., L, E]
//   1 key             [N..., S, E]
//   2 value           [N..., S, Ev]
//   3 attention_mask  optional; broadcasts (numpy rules) to [N..., L, S]. Boolean: false removes
//                     a key for a query; otherwise added to the scores, query's type.
//   4 scale           optional; a single value of query's type. Default 1 / sqrt(E).
// Output: [N..., L, Ev], query's type.
// The leading axes N... broadcast with numpy rules; besides, on the heads axis (the third from
// the end) key and value may hold fewer heads than the query, a divisor of its count: query head
// h then uses key/value head h / (query heads / their heads) (grouped-query attention).
//
// Attribute "causal": query row i attends keys 0 .. i only (aligned at the first row and key),
// on top of any mask. A query row that no key reaches gives zeros.

#include "quorvix/op/op.hpp"

namespace qx::op::v13 {

class ScaledDotProductAttention : public Op {
public:
    QX_OP("ScaledDotProductAttention", "opset13");
    ScaledDotProductAttention() = default;
    // `args`: query, key, value, and optionally the mask and then the scale.
    ScaledDotProductAttention(const OutputVector& args, bool causal);
    ~ScaledDotProductAttention() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    bool get_causal() const { return m_causal; }
    void set_causal(bool causal) { m_causal = causal; }

private:
    bool m_causal = false;
};

}  // namespace qx::op::v13
