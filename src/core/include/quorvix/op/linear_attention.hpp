#pragma once
// Linear attention: a recurrence over the sequence that keeps, per key/value head, a state
// matrix S [Dk, Dv] instead of every past key and value. No opset holds it; front ends build it.
//
// Inputs (one floating-point type):
//   0 query  [B, T, Hq * Dk]
//   1 key    [B, T, Hkv * Dk]
//   2 value  [B, T, Hkv * Dv]
//   3 state  [B, Hkv, Dk, Dv], or a scalar that fills it (0: no past)
//   4 decay  [B, T, Hkv] or [B, T, Hkv * Dk] (a log factor per head or per key row), or a scalar
//   5 beta   [B, T, Hkv] or [B, T, 1], or a scalar
// Outputs: 0 [B, T, Hq * Dv]; 1 the last state [B, Hkv, Dk, Dv].
//
// At each step t, for key/value head g: S *= exp(decay_t) row by row; with "delta", the value is
// corrected to beta_t * (v_t - S^T k_t); then S += k_t v_t^T. Query head h (which reads head
// g = h / (Hq / Hkv)) outputs "scale" * S^T q_t, where a scale of 0 means 1 / sqrt(Dk).
// Attributes: "q_heads", "kv_heads" (q_heads a multiple of it), "scale", "delta".

#include <cstdint>

#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class LinearAttention : public Op {
public:
    QX_OP("LinearAttention", "internal");

    struct Attributes {
        int64_t q_heads = 1;
        int64_t kv_heads = 1;
        float scale = 0.0f;
        bool delta = false;
    };

    LinearAttention() = default;
    LinearAttention(const OutputVector& args, const Attributes& attributes);
    ~LinearAttention() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Attributes& get_attributes() const { return m_attributes; }

private:
    Attributes m_attributes;
};

}  // namespace qx::op::internal
