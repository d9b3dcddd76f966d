// The RemoteContext handle.
#include "quorvix/runtime/remote_context.hpp"

#include "core_handle.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/runtime/plugin/iremote_context.hpp"

namespace qx {

// Each method forwards to the object detail::handle_impl returns for m_impl, which is passed along
// with the class name.
#define QX_CONTEXT() detail::handle_impl(m_impl, "RemoteContext")

// m_so is kept alongside m_impl, and a null impl is rejected at construction.
RemoteContext::RemoteContext(std::shared_ptr<IRemoteContext> impl, std::shared_ptr<void> so)
    : m_impl(std::move(impl)),
      m_so(std::move(so)) {
    QX_ASSERT(m_impl, "RemoteContext was not initialized");
}

const std::string& RemoteContext::get_device_name() const {
    return QX_CONTEXT().get_device_name();
}

// The parameters are whatever the implementation's get_property returns.
AnyMap RemoteContext::get_params() const {
    return QX_CONTEXT().get_property();
}

RemoteTensor RemoteContext::create_tensor(const element::Type& type, const Shape& shape, const AnyMap& params) {
    return QX_CONTEXT().create_tensor(type, shape, params);
}

Tensor RemoteContext::create_host_tensor(const element::Type& type, const Shape& shape) {
    return QX_CONTEXT().create_host_tensor(type, shape);
}

}  // namespace qx
