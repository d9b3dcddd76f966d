/*
 * Runs an ordered list of passes on a model, with every pass sharing one PassConfig. Disabled
 * passes are skipped. A lone MatcherPass is wrapped in a one-matcher GraphRewrite. With per-pass
 * validation on, each registered pass other than Validate is followed by a Validate pass. The
 * return value is true if any pass changed the model.
 */
#include "quorvix/pass/manager.hpp"

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/pass/graph_rewrite.hpp"

namespace qx::pass {

// Without a given config, the manager makes its own empty one.
Manager::Manager() : Manager(std::make_shared<PassConfig>()) {}

Manager::Manager(std::shared_ptr<PassConfig> pass_config, std::string name)
    : m_pass_config(std::move(pass_config)),
      m_name(std::move(name)) {
    QX_ASSERT(m_pass_config, "A pass manager needs a pass configuration.");
}

Manager::~Manager() = default;

void Manager::add(const std::shared_ptr<PassBase>& pass, const DiscreteTypeInfo& type_info) {
    m_passes.push_back(pass);
    pass->set_pass_config(m_pass_config);
    // Registering A and then B with validation on gives the list A, Validate, B, Validate.
    if (m_per_pass_validation && type_info != Validate::get_type_info_static())
        push_validate_pass();
}

std::shared_ptr<PassBase> Manager::register_pass_instance(std::shared_ptr<PassBase> pass) {
    QX_ASSERT(pass, "Cannot register an empty pass.");
    add(pass, pass->get_type_info());
    return pass;
}

void Manager::push_validate_pass() {
    m_passes.push_back(std::make_shared<Validate>());
}

bool Manager::run_passes(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "Passes need a model to run on.");
    bool changed = false;
    // A copy: a pass may register further passes in this manager.
    const auto passes = m_passes;
    for (const auto& pass : passes) {
        if (m_pass_config->is_disabled(pass->get_type_info()))
            continue;
        if (auto model_pass = std::dynamic_pointer_cast<ModelPass>(pass)) {
            // The ModelPass cast is tried first; a pass that is neither kind is not run.
            changed |= model_pass->run_on_model(model);
        } else if (auto matcher_pass = std::dynamic_pointer_cast<MatcherPass>(pass)) {
            GraphRewrite rewrite(matcher_pass);
            // The wrapper's constructor gave the matcher the wrapper's own config; this call
            // replaces it with the manager's.
            rewrite.set_pass_config(m_pass_config);
            changed |= rewrite.run_on_model(model);
        }
    }
    return changed;
}

}  // namespace qx::pass
