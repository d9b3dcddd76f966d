#pragma once
// Moves the layout transposes that channels-last convolutions and pooling put around their core
// operations past element-wise operations, so that a transpose back to channels-last meets the
// next transpose to channels-first and both vanish (and a convolution meets its bias and
// activation, which the CPU device fuses). What the model computes does not change.

#include <memory>

#include "quorvix/core/model.hpp"

namespace qx::frontend::tensorflow {

void sink_transposes(const std::shared_ptr<Model>& model);

}  // namespace qx::frontend::tensorflow
