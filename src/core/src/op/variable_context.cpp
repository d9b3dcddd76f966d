/*
 * Stores state-variable values per variable for evaluation and finds that store inside an
 * evaluation context.
 */
#include "quorvix/op/util/variable_context.hpp"

namespace qx::op::util {

VariableValuePtr VariableContext::get_variable_value(const VariablePtr& variable) const {
    const auto found = m_values.find(variable);
    // A variable without a stored value yields nullptr.
    return found == m_values.end() ? nullptr : found->second;
}

void VariableContext::set_variable_value(const VariablePtr& variable, const VariableValuePtr& value) {
    // Replaces any value already stored for the variable.
    m_values[variable] = value;
}

void VariableContext::remove_variable_value(const VariablePtr& variable) {
    m_values.erase(variable);
}

void VariableContext::reset_variable_context() const {
    // Flags every stored value for reset without removing it, so the map itself stays unchanged.
    for (const auto& [variable, value] : m_values)
        value->set_reset(true);
}

std::shared_ptr<VariableContext> find_variable_context(const EvaluationContext& evaluation_context) {
    const auto found = evaluation_context.find(variable_context_key);
    // Missing key or an entry of another type both yield nullptr.
    if (found == evaluation_context.end() || !found->second.is<std::shared_ptr<VariableContext>>())
        return nullptr;
    return found->second.as<std::shared_ptr<VariableContext>>();
}

}  // namespace qx::op::util
