#pragma once
// CompressQuantizeWeights: constant weights that pass through FakeQuantize or FakeConvert stored in
// the low-precision type they emulate (i4, i8, u4, u8, or an 8-bit float), followed by the small
// sub-graph that restores them (a Convert back, an optional Subtract of a zero point, a Multiply by
// a scale), so the model computes the same values with weights several times smaller. A match
// whose result could differ from the model's (bounds that are not constants or not of the
// weights' type, NaN, infinite or zero-width ranges, unsupported levels, ranges beyond a chain
// type) is declined and the graph left as it was.

#include "quorvix/pass/graph_rewrite.hpp"

namespace qx::pass {

// Weights -> FakeQuantize (the weights possibly through a Convert): quantized onto the FakeQuantize's
// levels, or, when the FakeQuantize already feeds a decompression chain (Convert, Convert,
// optional Subtract, Multiply), stored in the chain's integer type in place of the first Convert.
class CompressWeightsWithFakeQuantize : public MatcherPass {
public:
    QX_PASS_RTTI("CompressWeightsWithFakeQuantize", MatcherPass)
    CompressWeightsWithFakeQuantize();
};

// Weights -> FakeConvert: stored in the FakeConvert's 8-bit float type (scaled, shifted and
// clamped to its finite range as FakeConvert saturates), restored by Convert, Subtract of the
// negated shift and Multiply by the reciprocal scale.
class CompressWeightsWithFakeConvert : public MatcherPass {
public:
    QX_PASS_RTTI("CompressWeightsWithFakeConvert", MatcherPass)
    CompressWeightsWithFakeConvert();
};

// Both of the above, FakeQuantize first.
class CompressQuantizeWeights : public GraphRewrite {
public:
    QX_PASS_RTTI("CompressQuantizeWeights", GraphRewrite)
    CompressQuantizeWeights();
};

}  // namespace qx::pass
