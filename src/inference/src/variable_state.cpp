// The VariableState handle.
#include "quorvix/runtime/variable_state.hpp"

#include "core_handle.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/runtime/plugin/ivariable_state.hpp"

namespace qx {

// Each method forwards to the object detail::handle_impl returns for m_impl, given the class name.
#define QX_STATE() detail::handle_impl(m_impl, "VariableState")

// m_so is held next to m_impl, and a null impl fails the assert.
VariableState::VariableState(std::shared_ptr<IVariableState> impl, std::shared_ptr<void> so)
    : m_impl(std::move(impl)),
      m_so(std::move(so)) {
    QX_ASSERT(m_impl, "VariableState was not initialized");
}

void VariableState::reset() {
    QX_STATE().reset();
}

const std::string& VariableState::get_name() const {
    return QX_STATE().get_name();
}

Tensor VariableState::get_state() const {
    return QX_STATE().get_state();
}

void VariableState::set_state(const Tensor& state) {
    QX_STATE().set_state(state);
}

}  // namespace qx
