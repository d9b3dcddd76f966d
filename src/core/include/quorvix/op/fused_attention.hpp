#pragma once
// Scaled dot-product attention with the masks of decoder models, computed in one step (scores,
// soft cap, masks, softmax and the weighted sum of values) per block of queries, whose scores are
// held only while the block runs. No opset holds it: front ends build it, and key/value caches
// are concatenated outside it.
//
// Inputs:
//   0 query       [B, H, Sq, D]      floating point
//   1 key         [B, Hkv, Skv, D]   the query's element type
//   2 value       [B, Hkv, Skv, Dv]  the query's element type
//   3 mask        boolean (true: attend) or the query's type (added to the scores). A scalar
//                 applies to every score; otherwise its last axis runs over the first L <= Skv
//                 keys (the keys from L on are masked out) and the axes before it broadcast
//                 (numpy rules, right-aligned) to [B, H, Sq].
//   4 offset      integer, scalar or [B]: the key position of the first query (causal, window)
//   5 kv_lengths  integer, scalar or [B]: the keys from this position on are padding
// Outputs:
//   0 [B, H, Sq, Dv], or [B, Sq, H, Dv] with "query_major_output" (each query's heads side by
//     side, as the projection after attention reads them: no transpose between)
//   1 [B, H, Sq, Skv] when "scores_output" is not none: the scores at the chosen stage.
//
// H is a multiple of Hkv; query head h reads key/value head h / (H / Hkv). The score of query i
// and key j is q.k times "scale" (0: 1 / sqrt(D)), capped to c * tanh(s / c) when "softcap" c > 0,
// plus the additive mask. Key j is masked out (score -inf) by a false or -inf mask entry, by
// "causal" when j > offset + i, by the window when offset + i - j > "left_window" or
// j - (offset + i) > "right_window" (-1: unbounded), and from kv_lengths on. A row whose keys are
// all masked out gives zeros (never NaN), in the output and in the probabilities.
//
// With "broadcast" the operands and the mask broadcast as a scaled dot product's do (numpy
// rules): a batch of 1 in query, key, value or mask serves every batch entry, a query of one head
// serves every key/value head, and a mask whose last axis is 1 applies to every key; a mask over
// keys must then cover them all. Attention
// steps rewritten from a scaled dot product at open batch sizes take it, as nothing at compile
// time shows their batches equal.
//
// Masks, offsets and lengths of sizes that do not fit the query and keys are refused, at
// validation when the shapes are known and at evaluation otherwise. Evaluation runs in f32.

#include <cstdint>

#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class FusedAttention : public Op {
public:
    QX_OP("FusedAttention", "internal");

    // The stage of the scores that output 1 holds.
    enum class Scores : int64_t { none = -1, raw = 0, capped = 1, masked = 2, probabilities = 3 };

    struct Attributes {
        float scale = 0.0f;
        float softcap = 0.0f;
        bool causal = false;
        int64_t left_window = -1;
        int64_t right_window = -1;
        Scores scores_output = Scores::none;
        bool query_major_output = false;
        bool broadcast = false;
    };

    FusedAttention() = default;
    FusedAttention(const OutputVector& args, const Attributes& attributes);
    ~FusedAttention() override;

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
