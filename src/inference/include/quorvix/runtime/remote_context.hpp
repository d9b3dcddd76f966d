#pragma once
// qx::RemoteContext: a device's memory context, through which tensors in device memory are made.
// A handle over the device's context implementation.

#include <memory>
#include <string>

#include "quorvix/base/any.hpp"
#include "quorvix/base/shape.hpp"
#include "quorvix/base/remote_tensor.hpp"

namespace qx {

class IRemoteContext;

class RemoteContext {
public:
    RemoteContext() = default;
    RemoteContext(std::shared_ptr<IRemoteContext> impl, std::shared_ptr<void> so = {});

    const std::string& get_device_name() const;
    // The device-specific parameters of the context.
    AnyMap get_params() const;
    // A tensor in the device's memory; `params` name the device object it wraps, if any.
    RemoteTensor create_tensor(const element::Type& type, const Shape& shape, const AnyMap& params = {});
    // A host tensor that the device reaches fast (for example pinned memory).
    Tensor create_host_tensor(const element::Type& type, const Shape& shape);

    const std::shared_ptr<IRemoteContext>& impl() const { return m_impl; }
    explicit operator bool() const noexcept { return static_cast<bool>(m_impl); }

private:
    std::shared_ptr<IRemoteContext> m_impl;
    std::shared_ptr<void> m_so;
};

}  // namespace qx
