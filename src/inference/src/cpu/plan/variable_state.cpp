/*
 * Keeps one variable's state in a request's shared variable context, and reads and writes it only
 * through copies. value() finds or creates the context's entry for the variable, and both reset
 * and set_state write through that entry. get_state only reads: a state never set, or reset since
 * it was last set, falls back to the initial tensor or to zeros built from the variable's declared
 * type and shape. The reset flag is set by reset and cleared by set_state, so a reset hides a
 * stored tensor until the next set_state.
 */
#include "variable_state.hpp"

#include <cstring>
#include <string>

#include "quorvix/base/except.hpp"

namespace qx::cpu::plan {

namespace {

// Builds a new tensor with the same element type and shape and fills it with copy_to, so the
// caller gets a separate tensor and not the stored one.
Tensor copy_of(const Tensor& tensor) {
    Tensor copy(tensor.get_element_type(), tensor.get_shape());
    tensor.copy_to(copy);
    return copy;
}

// Used when nothing is stored and there is no initial tensor. A dynamic element type cannot be
// allocated, so it asserts. Each dynamic dimension becomes 0, so a declared {?, 4} yields a 0x4
// tensor, and a dynamic rank yields an empty shape.
Tensor zeros(const op::util::VariableInfo& info) {
    QX_ASSERT(info.data_type.is_static(), "Variable '", info.variable_id,
              "' has no value, and its element type is dynamic");
    Shape shape;
    if (info.data_shape.rank_is_static())
        for (const auto& dimension : info.data_shape)
            shape.push_back(dimension.is_static() ? static_cast<size_t>(dimension.get_length()) : 0);
    Tensor tensor(info.data_type, shape);
    // String elements are not plain bytes, so they are left as constructed. A zero byte size, from
    // any 0 dimension, leaves nothing to clear.
    if (info.data_type != element::string && tensor.get_byte_size())
        std::memset(tensor.data(), 0, tensor.get_byte_size());
    return tensor;
}

}  // namespace

PlanVariableState::PlanVariableState(op::util::VariablePtr variable,
                                     std::shared_ptr<op::util::VariableContext> context,
                                     Tensor initial)
    : IVariableState(variable->get_info().variable_id),
      m_variable(std::move(variable)),
      m_context(std::move(context)),
      m_initial(std::move(initial)) {}

// Creates and registers an empty VariableValue on first use, so reset and set_state always have an
// entry to write to; although this method is const, it changes the shared context.
op::util::VariableValuePtr PlanVariableState::value() const {
    auto value = m_context->get_variable_value(m_variable);
    if (!value) {
        value = std::make_shared<op::util::VariableValue>();
        m_context->set_variable_value(m_variable, value);
    }
    return value;
}

void PlanVariableState::reset() {
    value()->set_reset(true);
}

void PlanVariableState::set_state(const Tensor& state) {
    const op::util::VariableInfo& info = m_variable->get_info();
    // All checks run before anything is stored, so a rejected tensor leaves the previous state as
    // it was. A dynamic variable type accepts any element type; a declared {?, 4} accepts a 2x4
    // tensor but not a 2x5 one.
    QX_ASSERT(state, "Cannot set the state of variable '", info.variable_id, "' from an empty tensor");
    QX_ASSERT(info.data_type.is_dynamic() || state.get_element_type() == info.data_type,
              "Cannot set the state of variable '", info.variable_id, "': the tensor has element type ",
              state.get_element_type(), ", but the variable has element type ", info.data_type);
    QX_ASSERT(info.data_shape.compatible(PartialShape(state.get_shape())), "Cannot set the state of variable '",
              info.variable_id, "': the tensor has shape ", state.get_shape(),
              ", which does not fit the variable's shape ", info.data_shape);
    const auto stored = value();
    stored->set_state(copy_of(state));
    // Clearing the flag after storing makes get_state return this tensor even if reset was called
    // earlier.
    stored->set_reset(false);
}

Tensor PlanVariableState::get_state() const {
    const auto stored = m_context->get_variable_value(m_variable);
    // A stored tensor counts only if it exists and is not marked reset; the fallback below never
    // writes into the context.
    if (stored && !stored->get_reset() && stored->get_state())
        return copy_of(stored->get_state());
    return m_initial ? copy_of(m_initial) : zeros(m_variable->get_info());
}

}  // namespace qx::cpu::plan
