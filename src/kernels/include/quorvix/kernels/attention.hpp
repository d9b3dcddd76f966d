#pragma once
// Scaled dot-product attention of f32 as reference::scaled_dot_product_attention computes it
// (which stays the oracle, and the form of every other element type), up to rounding: the
// batch entries and blocks of query rows run in parallel; within a block, the scores are one
// product (gemm_serial), each row's softmax is kernels' vectorised one, and the weighted values
// a second product. A row that sees no key gives zeros, as in the reference.

#include "quorvix/reference/attention.hpp"

namespace qx::kernels {

void scaled_dot_product_attention_f32(const float* q, const float* k, const float* v, const float* additive,
                                      const char* keep, float* out, const reference::AttentionLayout& layout,
                                      float scale, bool causal);

}  // namespace qx::kernels
