#pragma once
// The fused attention step in f32 that FusedAttention and ScaledDotProductAttention both run:
// per task, a block of queries of the query heads that share one key/value head, whose scores
// (q k^T by the product kernel), caps, masks and softmax are held only while the block runs,
// then y = p v by the product kernel. Parallel over the tasks; no allocation beyond each task's
// block buffers.
//
// Operands are reached through offsets per head, so broadcast and grouped leading axes need no
// copies: query head (b, h) is a [Sq, D] matrix at query[b * H + h], key/value head (b, g) a
// [Skv, D] / [Skv, Dv] matrix at key[b * Hkv + g] / value[b * Hkv + g], and query head h reads
// key/value head h / (H / Hkv). Rows of a matrix lie `*_row` elements apart (0: dense, the
// head size), so that heads read from a [B, S, H, D] layout need no copy. The output is
// contiguous [B, H, Sq, Dv], or [B, Sq, H, Dv] with `query_major_output` (the heads merged as
// the projection after attention reads them); the scores, when asked for, [B, H, Sq, Skv]. The
// caller has checked every size and offset against its tensors.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvix/base/tensor.hpp"
#include "quorvix/op/fused_attention.hpp"

namespace qx::op::internal {

struct AttentionStep {
    size_t batch = 0, heads = 0, kv_heads = 0, queries = 0, keys = 0, head_size = 0, value_size = 0;
    std::vector<size_t> query, key, value;  // per head, where its matrix starts
    float scale = 1.0f;
    size_t query_row = 0, key_row = 0, value_row = 0;  // elements from a row to the next; 0: dense
    bool query_major_output = false;
};

// The operands' layout, shared by the attention operations that run the step.

// The axes of `shape` before its last `matrix_rank`, right-aligned to `rank` axes with 1s.
std::vector<Dimension> leading_axes(const PartialShape& shape, size_t rank, size_t matrix_rank = 2);

// Where each output batch entry's matrix starts in an operand of `shape` (its last two axes the
// matrix): an axis of d entries serves output index i with its entry i / (out / d). `steps` are
// the elements from one entry of each axis to the next (empty: dense).
std::vector<size_t> batch_offsets(const Shape& shape, const Shape& lead, const std::vector<size_t>& steps = {});

// The elements between neighbours along each axis of `t`, f32 with a dense last axis; empty when
// it is dense.
std::vector<size_t> element_steps(const Tensor& t);

// The elements from one row of an operand's matrices to the next: 0 where it is dense.
inline size_t row_step(const std::vector<size_t>& steps) { return steps.empty() ? 0 : steps[steps.size() - 2]; }

// An f32 tensor as the step reads it: strided with a dense last axis (the CPU plan's transposed
// heads) as it is, other strided ones as a dense copy.
Tensor readable_rows(const Tensor& t);

// The f32 inputs with query, key and value as readable_rows gives them.
TensorVector readable_heads(const TensorVector& inputs);

// The mask as a bias per score: boolean (false: -inf) or additive f32, reached at
// start[b * H + h] + i * row_step + j * key_step for query i and key j. Keys from `length` on are
// masked out. Without starts the mask is one value for every score.
struct AttentionMask {
    const void* data = nullptr;
    bool boolean = false;
    bool neutral = true;  // masks nothing and adds nothing: never read
    size_t length = 0;
    size_t row_step = 0, key_step = 0;
    std::vector<size_t> start;

    // The first element of the row of query i of head `head` (b * H + h).
    size_t row(size_t head, size_t i) const { return start.empty() ? 0 : start[head] + i * row_step; }
    // The bias of key j in the row starting at `at` (-inf: masked out).
    float bias(size_t at, size_t j) const;
    // One past the last key of [first, last) that the row starting at `at` leaves unmasked, or
    // `first` when it masks them all.
    size_t reach(size_t at, size_t first, size_t last) const;
};

// A mask that is one value for every score, read from `data` (neutral when it adds 0).
AttentionMask scalar_mask(const void* data, bool boolean, size_t keys);

// `offsets` and `lengths` hold one value, or one per batch entry: the key position of the first
// query (for the causal rule and the windows) and the count of keys that are not padding.
void attention_step(const FusedAttention::Attributes& a, const AttentionStep& s, const AttentionMask& mask,
                    const std::vector<int64_t>& offsets, const std::vector<int64_t>& lengths, const float* query,
                    const float* key, const float* value, float* out, float* scores);

}  // namespace qx::op::internal
