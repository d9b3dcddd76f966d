#pragma once
// The offline clean-up pipelines: MOCTransformations and MOCLegacyTransformations. What each
// changes is listed in docs/passes.md; apart from the legacy pipeline's Parameter types, none
// changes the values a model computes.

#include <string>
#include <vector>

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

class MOCTransformations : public ModelPass {
public:
    QX_PASS_RTTI("MOCTransformations", ModelPass)
    // `constant_folding`: ConstantFolding first. `cleanups`: redundant Converts and Reshapes
    // removed and equal Constants merged, until nothing changes.
    MOCTransformations(bool constant_folding, bool cleanups)
        : m_constant_folding(constant_folding),
          m_cleanups(cleanups) {}
    bool run_on_model(const std::shared_ptr<Model>& model) override;

private:
    bool m_constant_folding;
    bool m_cleanups;
};

class MOCLegacyTransformations : public ModelPass {
public:
    QX_PASS_RTTI("MOCLegacyTransformations", ModelPass)
    // The Parameters named here (friendly or tensor names) keep their element types.
    explicit MOCLegacyTransformations(std::vector<std::string> params_with_custom_types)
        : m_params_with_custom_types(std::move(params_with_custom_types)) {}
    // ConstantFolding; a Parameter that only Converts to one type consume takes that type and
    // the Converts go (except the named Parameters); then the clean-ups of MOCTransformations.
    bool run_on_model(const std::shared_ptr<Model>& model) override;

private:
    std::vector<std::string> m_params_with_custom_types;
};

}  // namespace qx::pass
