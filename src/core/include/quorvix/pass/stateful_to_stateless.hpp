#pragma once
// StatefulToStateless: the reverse of MakeStateful. Each variable's reads become a Parameter and
// each of its writes a Result; the variables leave the model. Names and order: docs/passes.md.

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class StatefulToStateless : public ModelPass {
public:
    QX_PASS_RTTI("StatefulToStateless", ModelPass)
    // For each variable, in the model's variable order: a Parameter of the ReadValue's type and
    // shape takes the place of its ReadValues (the first one's friendly name and tensor names,
    // or the variable id as tensor name), and a Result of the stored value takes the place of
    // each Assign (the Assign's friendly name). The Parameters and then the Results are appended
    // in that order. False (nothing changed) for a model without variables.
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

}  // namespace qx::pass
