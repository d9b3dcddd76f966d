/*
 * Computes scaled dot-product attention in f32 by cutting each batch entry's query rows into
 * blocks and running each (batch entry, block) pair as one parallel task. A task forms the block's
 * scores against every key with one serial gemm, has weigh_row scale, mask and normalise each
 * score row in place, then multiplies those weights by the values with a second gemm straight into
 * the output. The scores live in a per-task scratch lease of rows times S floats, so tasks share
 * no writable state.
 */
#include "quorvix/kernels/attention.hpp"

#include <algorithm>
#include <limits>

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/kernels/math.hpp"
#include "scratch.hpp"

namespace qx::kernels {

namespace {

// Query rows per task; the last block of an entry may be shorter, e.g. L = 70 gives blocks of 32,
// 32 and 6.
constexpr size_t block_rows = 32;

// Scales, masks and normalises the scores of query row `i` of batch entry `b` in place.
void weigh_row(float* row, size_t b, size_t i, const float* additive, const char* keep,
               const reference::AttentionLayout& layout, float scale, bool causal) {
    constexpr float minus_inf = -std::numeric_limits<float>::infinity();
    const size_t S = layout.key_rows;
    bool seen = false;
    for (size_t j = 0; j < S; ++j) {
        const size_t m = layout.mask.empty() ? 0 : layout.mask[b] + i * layout.mask_row_step + j * layout.mask_key_step;
        if ((causal && j > i) || (keep && !keep[m])) {
            row[j] = minus_inf;
            continue;
        }
        row[j] = row[j] * scale + (additive ? additive[m] : 0.0f);
        seen = seen || row[j] != minus_inf;
    }
    // A row whose kept scores are all -inf (for instance every key masked) is written as zeros
    // instead of being normalised.
    if (seen)
        softmax_row_f32(row, row, S, false);
    else
        std::fill(row, row + S, 0.0f);
}

}  // namespace

void scaled_dot_product_attention_f32(const float* q, const float* k, const float* v, const float* additive,
                                      const char* keep, float* out, const reference::AttentionLayout& layout,
                                      float scale, bool causal) {
    const size_t L = layout.query_rows, S = layout.key_rows, E = layout.depth, Ev = layout.value_depth;
    const size_t blocks = (L + block_rows - 1) / block_rows;
    parallel_for(layout.query.size() * blocks, [&](size_t task) {
        // Task index splits as batch entry then block: with 3 blocks, task 7 is entry 2, rows from
        // 32.
        const size_t b = task / blocks, first = (task % blocks) * block_rows;
        const size_t rows = std::min(block_rows, L - first);
        ScratchLease<float> scores(rows * S);
        gemm_serial<float>(GemmShape{false, true, rows, S, E, E, E, S}, q + layout.query[b] + first * E,
                           k + layout.key[b], scores.data());
        for (size_t r = 0; r < rows; ++r)
            weigh_row(scores.data() + r * S, b, first + r, additive, keep, layout, scale, causal);
        gemm_serial<float>(GemmShape{false, false, rows, Ev, S, S, Ev, Ev}, scores.data(), v + layout.value[b],
                           out + (b * L + first) * Ev);
    });
}

}  // namespace qx::kernels
