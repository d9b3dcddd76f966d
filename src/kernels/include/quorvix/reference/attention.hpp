#pragma once
// Scaled dot-product attention: for each batch entry, softmax(Q K^T * scale + mask) V over
// matrices Q [L, E], K [S, E], V [S, Ev], giving [L, Ev]. The caller resolves broadcasting into
// one element offset per batch entry for each operand (AttentionLayout), so the kernel never
// sees the operands' leading shapes.
//
// The mask is additive (a value of T added to the score) or boolean (false removes the key);
// with `causal`, query row i sees keys 0 .. i only. A row that sees no key at all (every score
// -inf) gives zeros instead of the 0/0 of the softmax.

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "quorvix/reference/compute_type.hpp"

namespace qx::reference {

struct AttentionLayout {
    size_t query_rows = 0;   // L
    size_t key_rows = 0;     // S
    size_t depth = 0;        // E
    size_t value_depth = 0;  // Ev
    // Per batch entry: where that entry's matrices start in each operand (and in the mask).
    std::vector<size_t> query, key, value, mask;
    // Steps through the mask from one query row and one key to the next (0 where broadcast).
    size_t mask_row_step = 0, mask_key_step = 0;
};

// One of `additive` and `keep` (or neither) is given; `out` is [batch entries, L, Ev].
template <class T>
void scaled_dot_product_attention(const T* q, const T* k, const T* v, const T* additive, const char* keep,
                                  T* out, const AttentionLayout& layout, compute_t<T> scale, bool causal) {
    using C = compute_t<T>;
    const size_t L = layout.query_rows, S = layout.key_rows, E = layout.depth, Ev = layout.value_depth;
    const C minus_inf = -std::numeric_limits<C>::infinity();
    std::vector<C> weights(S), row(Ev);
    for (size_t b = 0; b < layout.query.size(); ++b) {
        for (size_t i = 0; i < L; ++i) {
            const T* qi = q + layout.query[b] + i * E;
            C top = minus_inf;
            for (size_t j = 0; j < S; ++j) {
                const size_t m = layout.mask.empty() ? 0 : layout.mask[b] + i * layout.mask_row_step + j * layout.mask_key_step;
                if ((causal && j > i) || (keep && !keep[m])) {
                    weights[j] = minus_inf;
                    continue;
                }
                const T* kj = k + layout.key[b] + j * E;
                C dot = 0;
                for (size_t d = 0; d < E; ++d)
                    dot += static_cast<C>(qi[d]) * static_cast<C>(kj[d]);
                weights[j] = dot * scale + (additive ? static_cast<C>(additive[m]) : C(0));
                if (weights[j] > top || std::isnan(weights[j]))
                    top = weights[j];
            }
            std::fill(row.begin(), row.end(), C(0));
            if (top != minus_inf) {
                C sum = 0;
                for (size_t j = 0; j < S; ++j)
                    sum += weights[j] = std::exp(weights[j] - top);
                for (size_t j = 0; j < S; ++j) {
                    const T* vj = v + layout.value[b] + j * Ev;
                    const C w = weights[j] / sum;
                    for (size_t d = 0; d < Ev; ++d)
                        row[d] += w * static_cast<C>(vj[d]);
                }
            }
            T* y = out + (b * L + i) * Ev;
            for (size_t d = 0; d < Ev; ++d)
                y[d] = static_cast<T>(row[d]);
        }
    }
}

}  // namespace qx::reference
