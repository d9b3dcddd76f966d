#pragma once
// SmartReshape: Reshape targets that hard-code the batch copy it instead, so the model reshapes
// to another batch. See docs/passes.md.

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class SmartReshape : public ModelPass {
public:
    QX_PASS_RTTI("SmartReshape", ModelPass)
    // A v1 Reshape whose constant target starts with the data's static first dimension gets a
    // target starting with 0 and special_zero on (skipped when another 0 of the target means a
    // zero length). The values the model computes do not change. True when one was rewritten.
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

}  // namespace qx::pass
