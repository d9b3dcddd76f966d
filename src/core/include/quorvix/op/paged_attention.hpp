#pragma once
// Attention over a paged key/value cache. The operation checks its inputs and infers its
// outputs; it has no evaluation (a device that runs it brings its own kernel).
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
// Outputs: 0 the attention output, query's type and shape; 1 the scores, f32 of rank 1.
// "write_kv_cache" (set at construction) says whether the operation stores key and value into
// the caches.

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

    bool get_write_kv_cache() const { return m_write_kv_cache; }

private:
    bool m_write_kv_cache = true;
};

}  // namespace qx::op
