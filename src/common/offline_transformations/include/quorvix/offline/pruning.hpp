#pragma once
// Pruning: channels that masks mark as removable cut out of weights. Registered by
// apply_pruning_transformation; it changes nothing yet.

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class Pruning : public ModelPass {
public:
    QX_PASS_RTTI("Pruning", ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

}  // namespace qx::pass
