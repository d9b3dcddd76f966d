// The passes whose work lands later: registered in their pipelines, changing nothing yet.

#include "quorvix/offline/pruning.hpp"

namespace qx::pass {

bool Pruning::run_on_model(const std::shared_ptr<Model>&) {
    return false;
}

}  // namespace qx::pass
