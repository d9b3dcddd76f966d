#pragma once
// Attention over a paged key/value cache, for a batch of sequences whose new tokens are laid one
// after the other (tokens = the sum of their new lengths).
//
// Inputs:
//   0 query                 [tokens, num_heads * D]        floating point
//   1 key                   [tokens, kv_num_heads * D]     as query
//   2 value                 [tokens, kv_num_heads * D]     as query
//   3 key_cache             rank 4 (blocks, heads, block size, D)
//   4 value_cache           rank 4
//   5 past_lens             [batch]                        i32
//   6 subsequence_begins    [batch + 1]                    i32
//   7 block_indices         [blocks used]                  i32
//   8 block_indices_begins  [batch + 1]                    i32
//   9 scale                 scalar                         as query
//  10 sliding_window        scalar                         i32
//  11 alibi_slopes          rank 1                         as query
//  12 max_context_len       scalar                         i32
//  13 score_aggregation_window  [batch]  i32, optional: the scores of sequence b sum only the
//                           weights of its last score_aggregation_window[b] new tokens
// Outputs: 0 the attention output, query's type and shape; 1 the scores, f32 of rank 1.
// "write_kv_cache" (set at construction) says whether the operation stores key and value into
// the caches.
//
// Sequence b has past_lens[b] cached tokens and the new tokens subsequence_begins[b] ..
// subsequence_begins[b + 1]; its token p (counting the cached ones) lives in cache block
// block_indices[block_indices_begins[b] + p / block size] at position p % block size. New token
// i of the sequence sits at position past + i and attends positions 0 .. past + i (the last
// sliding_window of them when it is positive), scores q.k * scale plus alibi_slopes[h] * (j - i)
// when slopes are given. Query head h uses key/value head h / (heads / kv heads); D is the
// caches' last dimension. The scores output holds, for each sequence and each of its positions,
// the attention weight summed over heads and new tokens (sequences one after the other).
//
// Evaluation (f32, f16, bf16, f64; the caches, scale and slopes of the query's type, narrow types
// computed in f32): with write_kv_cache the new keys and values are stored into their blocks of
// the cache tensors given, which the caller owns; block indices that do not fit the cache, or
// begins that do not fit the tokens, fail the evaluation with a message.

#include "quorvix/op/op.hpp"

namespace qx::op {

class PagedAttentionExtension : public Op {
public:
    QX_OP("PagedAttentionExtension", "extension");
    PagedAttentionExtension() = default;
    PagedAttentionExtension(const OutputVector& args, bool write_kv_cache);
    ~PagedAttentionExtension() override;

    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    bool get_write_kv_cache() const { return m_write_kv_cache; }

private:
    bool m_write_kv_cache = true;
};

}  // namespace qx::op
