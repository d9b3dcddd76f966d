#pragma once
// Remote tensors as Python sees them: one core remote tensor (device memory, or a device object
// such as a video-decoder surface) held by value. Inputs of inference requests, set_tensor and
// the copies of Tensor take them where they take tensors.

#include <utility>

#include <pybind11/pybind11.h>

#include "quorvix/runtime/remote_tensor.hpp"

namespace py = pybind11;

class RemoteTensorWrapper {
public:
    RemoteTensorWrapper() = default;
    explicit RemoteTensorWrapper(qx::RemoteTensor&& tensor) : tensor(std::move(tensor)) {}

    qx::RemoteTensor tensor;
};

// A remote tensor over a VA surface plane; reads its surface and plane from its parameters.
class VASurfaceTensorWrapper : public RemoteTensorWrapper {
public:
    using RemoteTensorWrapper::RemoteTensorWrapper;
};

void regclass_RemoteTensor(py::module m);
void regclass_VASurfaceTensor(py::module m);
