#include "quorvix/pass/convert_sequence_to_tensor_iterator.hpp"

#include "quorvix/base/except.hpp"

namespace qx::pass {

ConvertSequenceToTensorIterator::~ConvertSequenceToTensorIterator() = default;

bool ConvertSequenceToTensorIterator::run_on_model(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "ConvertSequenceToTensorIterator: no model to transform");
    return false;
}

}  // namespace qx::pass
