#pragma once
// Grouped-query attention with a key/value cache and a causal mask. No opset holds it: a
// model file with it reads back once OpExtension<GroupQueryAttention> was added.
//
// Inputs (one floating-point element type):
//   0 query       [B, S, num_heads * D]
//   1 key         [B, S, kv_num_heads * D]
//   2 value       [B, S, kv_num_heads * D]
//   3 past_key    [B, kv_num_heads, P, D]   (P may be 0)
//   4 past_value  [B, kv_num_heads, P, D]
// Outputs:
//   0 output        [B, S, num_heads * D]
//   1 present_key   [B, kv_num_heads, P + S, D]   past keys followed by the new ones
//   2 present_value [B, kv_num_heads, P + S, D]
// Query head h uses key/value head h / (num_heads / kv_num_heads). Query position i sits at
// P + i and attends to the cache positions 0 .. P + i. Scores are q.k times "scale", where a
// scale of 0 means 1 / sqrt(D), followed by a softmax.
//
// Attributes: "num_heads", "kv_num_heads" (num_heads a multiple of it), "scale".

#include <cstdint>

#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class GroupQueryAttention : public Op {
public:
    QX_OP("GroupQueryAttention", "internal");
    GroupQueryAttention() = default;
    GroupQueryAttention(const OutputVector& args, int64_t num_heads, int64_t kv_num_heads, float scale = 0.0f);
    ~GroupQueryAttention() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    int64_t get_num_heads() const { return m_num_heads; }
    int64_t get_kv_num_heads() const { return m_kv_num_heads; }
    float get_scale() const { return m_scale; }

private:
    int64_t m_num_heads = 1;
    int64_t m_kv_num_heads = 1;
    float m_scale = 0.0f;
};

}  // namespace qx::op::internal
