/*
 * Records, under fused_names_key in a survivor's runtime information, the names of the nodes
 * merged into it, and offers a pass that erases that record from every node of a model and its
 * bodies.
 */
#include "quorvix/pass/fused_names_cleanup.hpp"

#include <string>

#include "quorvix/core/model.hpp"
#include "serialize/bodies.hpp"

namespace qx::pass {

namespace {

std::string fused_names_of(const Node& node) {
    const auto found = node.get_rt_info().find(fused_names_key);
    // With no record yet, the friendly name stands in for it.
    return found != node.get_rt_info().end() ? found->second.as<std::string>() : node.get_friendly_name();
}

}  // namespace

void add_fused_names(Node& survivor, const Node& merged) {
    // Merging A into B gives "B,A"; merging C into B afterwards gives "B,A,C".
    survivor.get_rt_info()[fused_names_key] = fused_names_of(survivor) + "," + fused_names_of(merged);
}

bool FusedNamesCleanup::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        for (const auto& body : node_bodies(*node))
            changed = run_on_model(body) || changed;
        // erase returns the number of removed entries, so 0 means the node had no record.
        changed = node->get_rt_info().erase(fused_names_key) != 0 || changed;
    }
    return changed;
}

}  // namespace qx::pass
