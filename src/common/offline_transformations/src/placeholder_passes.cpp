// The passes whose work lands later: registered in their pipelines, changing nothing yet.

#include "quorvix/offline/compress_quantize_weights.hpp"
#include "quorvix/offline/pruning.hpp"

namespace qx::pass {

CompressQuantizeWeights::CompressQuantizeWeights() = default;

bool Pruning::run_on_model(const std::shared_ptr<Model>&) {
    return false;
}

}  // namespace qx::pass
