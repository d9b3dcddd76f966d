#pragma once
// ConvertFP32ToFP16: the model computes in f16 where it computed in f32. See docs/passes.md.

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class ConvertFP32ToFP16 : public ModelPass {
public:
    QX_PASS_RTTI("ConvertFP32ToFP16", ModelPass)
    // f32 Parameters, Constants, Converts and variables become f16 (constants rounded as
    // qx::compress_model_to_f16 rounds them); shape sub-graphs (values computed from ShapeOf and
    // constants alone) and operations with bodies stay f32, with Converts where their values
    // meet f16 ones. The model is revalidated; when that fails it is left as it was.
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

}  // namespace qx::pass
