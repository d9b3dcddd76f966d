#pragma once
// Fused names: a node that others were merged into records their friendly names under the
// runtime-information key "fused_names" (comma-separated, its own name first). The MOC clean-ups
// set it when they merge equal constants; FusedNamesCleanup removes it. See docs/passes.md.

#include <memory>

#include "quorvix/pass/pass.hpp"

namespace qx {
class Node;
}

namespace qx::pass {

inline constexpr const char* fused_names_key = "fused_names";

// Adds the names `merged` records (its fused names, else its friendly name) to `survivor`'s.
void add_fused_names(Node& survivor, const Node& merged);

class FusedNamesCleanup : public ModelPass {
public:
    QX_PASS_RTTI("FusedNamesCleanup", ModelPass)
    // Removes the key from every node of the model and of its bodies; true when one had it.
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

}  // namespace qx::pass
