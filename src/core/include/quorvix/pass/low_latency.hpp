#pragma once
// LowLatency2: moves the back-edge state of TensorIterator and Loop bodies into variables, so
// that a model run one part of a sequence per request carries its state from one request to the
// next. For each merged input of each TensorIterator or Loop of the model, a variable
// ("<operation name>/variable_<n>") gets a ReadValue that feeds the merged input and an Assign of
// the back edge's value after the last iteration (an output added to the operation when it has
// none for it).

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class LowLatency2 : public ModelPass {
public:
    QX_PASS_RTTI("LowLatency2", ModelPass)
    // With `use_const_initializer`, each ReadValue starts from a Constant of zeros; else from the
    // value the loop was started with.
    explicit LowLatency2(bool use_const_initializer = true) : m_use_const_initializer(use_const_initializer) {}

    // Returns false (the model is left as it is) when the model has no loop with a back edge.
    bool run_on_model(const std::shared_ptr<Model>& model) override;

private:
    bool m_use_const_initializer;
};

}  // namespace qx::pass
