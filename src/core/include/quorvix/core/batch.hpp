#pragma once
// The batch dimension of a model's inputs.
//
// Which axis is the batch: for each Parameter whose layout names a batch axis ("N"), that axis;
// when no Parameter's layout does, axis 0 of every Parameter of static, non-zero rank. Inputs of
// dynamic rank or rank 0 without a batch in their layout have no batch axis and are left alone.

#include <memory>

#include "quorvix/base/dimension.hpp"

namespace qx {

class Model;

// The batch dimensions of the inputs merged into one. qx::Exception when no input has a batch
// axis, when a layout's batch axis lies outside its input's shape, or when the inputs' batch
// dimensions cannot be merged.
Dimension get_batch(const std::shared_ptr<const Model>& model);

// Gives every input's batch axis the dimension `batch_size` and reshapes the model; on failure
// the model is left as it was. The same errors as get_batch, and those of Model::reshape.
void set_batch(const std::shared_ptr<Model>& model, Dimension batch_size);

}  // namespace qx
