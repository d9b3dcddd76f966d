#pragma once
// qx::RemoteTensor: a tensor whose memory belongs to a device, made by that device's remote
// context. It is a Tensor handle whose implementation also records the device name and the
// device's parameters for it (handles, surfaces, access flags). The devices of this toolkit keep
// that memory on the host, so the Tensor members work on it as on any other tensor.
//
// A Tensor handle of a remote tensor stays remote: RemoteTensor::is tells, RemoteTensor::cast
// turns it back into a RemoteTensor. Regions of interest of a remote tensor are remote, with the
// same device name and parameters.

#include <string>

#include "quorvix/base/any.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx {

class RemoteTensor : public Tensor {
public:
    RemoteTensor() = default;

    // Makes `memory` a remote tensor of `device_name` with `params`: the result is a handle to
    // the same implementation, so `memory` must be a fresh tensor the device made for this
    // purpose. Throws if `memory` is empty or already remote.
    RemoteTensor(const Tensor& memory, std::string device_name, AnyMap params);

    // The region of interest of a remote tensor (see Tensor); it is remote too.
    RemoteTensor(const RemoteTensor& other, const Coordinate& begin, const Coordinate& end);

    // Device name in full form: <device_name>[.<device_id>[.<tile_id>]].
    const std::string& get_device_name() const;
    // Device-specific parameters of this tensor.
    const AnyMap& get_params() const;

    // Copies `source` into this tensor, with the rules of Tensor::copy_to.
    void copy_from(const Tensor& source);

    static bool is(const Tensor& tensor);
    // The remote tensor behind a handle; throws if it is not remote.
    static RemoteTensor cast(const Tensor& tensor);

    // What the implementation records for a remote tensor (defined with it).
    struct Info;

private:
    const Info& info() const;
};

}  // namespace qx
