#pragma once
// CompressQuantizeWeights: constant weights that pass through FakeQuantize or FakeConvert stored
// compressed, with a small decompression sub-graph. Registered by
// compress_quantize_weights_transformation; it holds no matcher yet, so it changes nothing.

#include "quorvix/pass/graph_rewrite.hpp"

namespace qx::pass {

class CompressQuantizeWeights : public GraphRewrite {
public:
    QX_PASS_RTTI("CompressQuantizeWeights", GraphRewrite)
    CompressQuantizeWeights();
};

}  // namespace qx::pass
