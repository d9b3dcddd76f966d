#include "quorvix/pass/low_latency.hpp"

#include "quorvix/core/except.hpp"
#include "quorvix/core/model.hpp"
#include "serialize/bodies.hpp"

namespace qx::pass {

bool LowLatency2::run_on_model(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "LowLatency2: no model to transform");
    // The core has no loop operation yet: a model holds no back edge to move into state.
    for (const auto& node : model->get_ordered_ops())
        QX_ASSERT(node_bodies(*node).empty(), "LowLatency2: the loop operation '", node->get_friendly_name(),
                  "' of type ", node->get_type_name(), " is not supported");
    return false;
}

}  // namespace qx::pass
