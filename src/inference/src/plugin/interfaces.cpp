// Out-of-line destructors of the small runtime interfaces, so their type records live in
// libquorvix and dynamic_cast works across the modules and device libraries.
#include "quorvix/core/extension.hpp"
#include "quorvix/runtime/plugin/executor.hpp"
#include "quorvix/runtime/plugin/iremote_context.hpp"
#include "quorvix/runtime/plugin/ivariable_state.hpp"

namespace qx {

Extension::~Extension() = default;
ITaskExecutor::~ITaskExecutor() = default;
IRemoteContext::~IRemoteContext() = default;
IVariableState::~IVariableState() = default;

Tensor IRemoteContext::create_host_tensor(const element::Type& type, const Shape& shape) {
    return Tensor(type, shape);
}

}  // namespace qx
