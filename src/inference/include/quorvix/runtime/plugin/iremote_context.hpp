#pragma once
// A device's implementation of a remote context.

#include <string>

#include "quorvix/base/any.hpp"
#include "quorvix/base/shape.hpp"
#include "quorvix/base/remote_tensor.hpp"

namespace qx {

class IRemoteContext : public std::enable_shared_from_this<IRemoteContext> {
public:
    virtual ~IRemoteContext();

    virtual const std::string& get_device_name() const = 0;
    virtual const AnyMap& get_property() const = 0;
    virtual RemoteTensor create_tensor(const element::Type& type, const Shape& shape, const AnyMap& params) = 0;
    // The default makes an ordinary host tensor.
    virtual Tensor create_host_tensor(const element::Type& type, const Shape& shape);
};

}  // namespace qx
