#pragma once
// FlushFP32SubnormalsToZero: f32 Constants lose their subnormal values. See docs/passes.md.

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class FlushFP32SubnormalsToZero : public ModelPass {
public:
    QX_PASS_RTTI("FlushFP32SubnormalsToZero", ModelPass)
    // Every f32 Constant holding a subnormal value (of the model and of its bodies) is replaced
    // by a Constant where those values are zeros of the same sign; the new Constant takes the
    // friendly name, runtime information, consumers and tensor names. True when one was.
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

}  // namespace qx::pass
