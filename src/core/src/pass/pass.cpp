/*
 * Keeps a set of disabled pass types in PassConfig and gives each pass a shared config, type info
 * and a name. Validate re-runs node validation and type inference on a model.
 */
#include "quorvix/pass/pass.hpp"

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/pass/manager.hpp"

namespace qx::pass {

void PassConfig::disable(const DiscreteTypeInfo& type_info) {
    m_disabled.insert(type_info);
}

void PassConfig::enable(const DiscreteTypeInfo& type_info) {
    m_disabled.erase(type_info);
}

bool PassConfig::is_disabled(const DiscreteTypeInfo& type_info) const {
    return m_disabled.count(type_info) != 0;
}

// Each pass starts with its own config; passes see each other's disabled types only after
// set_pass_config hands them the same object.
PassBase::PassBase() : m_pass_config(std::make_shared<PassConfig>()) {}

PassBase::~PassBase() = default;

void PassBase::set_pass_config(const std::shared_ptr<PassConfig>& pass_config) {
    m_pass_config = pass_config;
}

const DiscreteTypeInfo& PassBase::get_type_info_static() {
    static const DiscreteTypeInfo info{"PassBase", "0"};
    return info;
}

const DiscreteTypeInfo& PassBase::get_type_info() const {
    return get_type_info_static();
}

// An empty m_name falls back to the type info's name.
std::string PassBase::get_name() const {
    return m_name.empty() ? std::string(get_type_info().name) : m_name;
}

ModelPass::~ModelPass() = default;

const DiscreteTypeInfo& ModelPass::get_type_info_static() {
    // Lists PassBase's type info as the parent of ModelPass's.
    static const DiscreteTypeInfo info{"ModelPass", "0", &PassBase::get_type_info_static()};
    return info;
}

const DiscreteTypeInfo& ModelPass::get_type_info() const {
    return get_type_info_static();
}

bool Validate::run_on_model(const std::shared_ptr<Model>& model) {
    model->validate_nodes_and_infer_types();
    // Always reports no change.
    return false;
}

}  // namespace qx::pass
