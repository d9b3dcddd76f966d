#pragma once
// Remote tensors as Python sees them: one core remote tensor (device memory, or a device object
// such as a video-decoder surface) held by value. Inputs of inference requests, set_tensor and
// the copies of Tensor take them where they take tensors.

#include <utility>

#include <pybind11/pybind11.h>

#include "quorvix/base/remote_tensor.hpp"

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

// A RemoteTensor argument of a member bound before the RemoteTensor class (Tensor's copies, which
// keep their overload order): loads like the class, and signatures name the class, not the C++ type.
struct RemoteTensorArg {
    RemoteTensorWrapper* wrapper = nullptr;
};

namespace pybind11::detail {
template <>
class type_caster<RemoteTensorArg> {
public:
    static constexpr auto name = const_name("quorvix._pyquorvix.RemoteTensor");
    template <typename>
    using cast_op_type = RemoteTensorArg&;

    bool load(handle src, bool convert) {
        type_caster_base<RemoteTensorWrapper> base;
        if (src.is_none() || !base.load(src, convert))
            return false;
        m_value.wrapper = static_cast<RemoteTensorWrapper*>(base.value);
        return true;
    }
    operator RemoteTensorArg&() { return m_value; }

private:
    RemoteTensorArg m_value;
};
}  // namespace pybind11::detail

void regclass_RemoteTensor(py::module m);

// VAContext, registered first, returns surface tensors: it declares their class so that its
// signatures name it, and regclass_VASurfaceTensor adds the members to the same class.
using VASurfaceTensorClass =
    py::class_<VASurfaceTensorWrapper, std::shared_ptr<VASurfaceTensorWrapper>, RemoteTensorWrapper>;
VASurfaceTensorClass declare_VASurfaceTensor(py::module m);
void regclass_VASurfaceTensor(py::module m);
