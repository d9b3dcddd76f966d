#pragma once
// Rotary position embedding: pairs of each head's leading features rotated by the angles of
// their token's position. No opset holds it; front ends build it.
//
// Inputs (one floating-point type):
//   0 data  [B, H, S, D] ("heads_first") or [B, S, H, D]
//   1 cos   [B, S, R / 2]: the cosines of the angles of each token (a batch of 1 serves all),
//           or [P, R / 2], those of every position, when positions are given
//   2 sin   the sines, shaped as cos
//   3 positions (optional) i64 [B, S]: each token's row of cos and sin
// Output: the data with features [0, R) rotated, the rest kept; R is "rotated" (0: D), even and
// at most D. Pair k is (2k, 2k + 1) when "interleaved", else (k, k + R / 2); it becomes
// (x1 cos - x2 sin, x1 sin + x2 cos).

#include <cstdint>

#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class RotaryEmbedding : public Op {
public:
    QX_OP("RotaryEmbedding", "internal");

    struct Attributes {
        bool heads_first = true;
        bool interleaved = false;
        int64_t rotated = 0;
    };

    RotaryEmbedding() = default;
    RotaryEmbedding(const OutputVector& args, const Attributes& attributes);
    ~RotaryEmbedding() override;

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
