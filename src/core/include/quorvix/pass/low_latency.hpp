#pragma once
// LowLatency2: moves the back-edge state of TensorIterator and Loop bodies into variables.

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class LowLatency2 : public ModelPass {
public:
    QX_PASS_RTTI("LowLatency2", ModelPass)
    // With `use_const_initializer`, each ReadValue starts from a Constant of zeros; else from the
    // value the loop was started with.
    explicit LowLatency2(bool use_const_initializer = true) : m_use_const_initializer(use_const_initializer) {}

    // Returns false (the model is left as it is) when the model has no loop.
    bool run_on_model(const std::shared_ptr<Model>& model) override;

private:
    bool m_use_const_initializer;
};

}  // namespace qx::pass
