#pragma once
// ConvertSequenceToTensorIterator: rewrites each RNNSequence, GRUSequence and LSTMSequence of a
// model into TensorIterators over the matching cell (RNNCell, GRUCell, LSTMCell), one per
// direction, giving the same outputs (docs/passes.md).

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class ConvertSequenceToTensorIterator : public ModelPass {
public:
    QX_PASS_RTTI("ConvertSequenceToTensorIterator", ModelPass)
    ConvertSequenceToTensorIterator() = default;
    ~ConvertSequenceToTensorIterator() override;

    // True when the model had a sequence to rewrite.
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

}  // namespace qx::pass
