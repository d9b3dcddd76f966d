// RemoteTensor and VASurfaceTensor. Python never reads a remote tensor's memory directly: the
// data properties raise NotImplementedError; copies to and from host tensors move the data.

#include "core/remote_tensor.hpp"

#include <sstream>
#include <stdexcept>

#include "core/common.hpp"
#include "quorvix/base/coordinate.hpp"
#include "utils/utils.hpp"

namespace {

using RemoteTensorClass = py::class_<RemoteTensorWrapper, std::shared_ptr<RemoteTensorWrapper>>;

// Parameters keep their held values: each becomes a QXAny.
py::dict params_to_py_dict(const qx::AnyMap& params) {
    py::dict result;
    for (const auto& [name, value] : params)
        result[py::str(name)] = py::cast(value);
    return result;
}

// A parameter read as an unsigned number; IndexError when the tensor has none of that name.
unsigned int read_uint_param(const qx::RemoteTensor& tensor, const char* name) {
    const auto& params = tensor.get_params();
    // Using find with an explicit throw makes a missing name an error, rather than a silently
    // inserted or default value.
    const auto it = params.find(name);
    if (it == params.end())
        throw std::out_of_range("invalid map<K, T> key");
    // The held value is read through read_any_as<unsigned int>, so Python receives a plain
    // integer.
    return it->second.read_any_as<unsigned int>();
}

// The class name is taken from the Python object, so a VASurfaceTensor or a Python subclass
// reports its own name. The shape and element type are written with the core's stream operators.
std::string remote_tensor_repr(const py::object& self) {
    const auto& tensor = self.cast<const RemoteTensorWrapper&>().tensor;
    std::ostringstream text;
    text << "<" << Common::py_class_name(self) << ": shape" << tensor.get_shape()
         << " type: " << tensor.get_element_type() << ">";
    return text.str();
}

// Remote memory is never exposed to Python: reading data, and reading or assigning bytes_data or
// str_data, all raise NotImplementedError. Giving the last two a setter makes assignment raise
// that error too, rather than the AttributeError of a read-only property.
void add_data_properties(RemoteTensorClass& cls) {
    const char* doc = R"(
            This property is not implemented.
        )";
    cls.def_property_readonly(
        "data", [](RemoteTensorWrapper&) { Common::utils::raise_not_implemented(); }, doc);
    for (const char* name : {"bytes_data", "str_data"})
        cls.def_property(
            name, [](RemoteTensorWrapper&) { Common::utils::raise_not_implemented(); },
            [](RemoteTensorWrapper&, const py::object&) { Common::utils::raise_not_implemented(); }, doc);
}

// copy_to and copy_from each get two overloads, tried in registration order: a remote tensor
// target or source first, then a host Tensor. Each copy runs with the GIL held, and this code
// itself checks neither element type nor shape.
void add_copies(RemoteTensorClass& cls) {
    cls.def(
        "copy_to",
        [](const RemoteTensorWrapper& self, RemoteTensorWrapper& target) { self.tensor.copy_to(target.tensor); },
        py::arg("target_tensor"), R"(
            Copy tensor's data to a destination remote tensor. The destination tensor should have the same element type.
            In case of RoiTensor, the destination tensor should also have the same shape.

            :param target_tensor: The destination remote tensor to which the data will be copied.
            :type target_tensor: quorvix.RemoteTensor
        )");
    cls.def(
        "copy_to", [](const RemoteTensorWrapper& self, qx::Tensor& target) { self.tensor.copy_to(target); },
        py::arg("target_tensor"), R"(
            Copy tensor's data to a destination tensor. The destination tensor should have the same element type.
            In case of RoiTensor, the destination tensor should also have the same shape.

            :param target_tensor: The destination tensor to which the data will be copied.
            :type target_tensor: quorvix.Tensor
        )");
    cls.def(
        "copy_from",
        [](RemoteTensorWrapper& self, const RemoteTensorWrapper& source) { self.tensor.copy_from(source.tensor); },
        py::arg("source_tensor"), R"(
            Copy source remote tensor's data to this tensor. Tensors should have the same element type.
            In case of RoiTensor, tensors should also have the same shape.

            :param source_tensor: The source remote tensor from which the data will be copied.
            :type source_tensor: quorvix.RemoteTensor
        )");
    cls.def(
        "copy_from", [](RemoteTensorWrapper& self, const qx::Tensor& source) { self.tensor.copy_from(source); },
        py::arg("source_tensor"), R"(
            Copy source tensor's data to this tensor. Tensors should have the same element type and shape.
            In case of RoiTensor, tensors should also have the same shape.

            :param source_tensor: The source tensor from which the data will be copied.
            :type source_tensor: quorvix.Tensor
        )");
}

}  // namespace

void regclass_RemoteTensor(py::module m) {
    RemoteTensorClass cls(m, "RemoteTensor");
    // The region constructor wraps a core RemoteTensor built from an existing one and the begin
    // and end coordinates. The new object is a plain RemoteTensor even when the source is a
    // VASurfaceTensor, so it has no surface_id or plane_id.
    cls.def(py::init([](const RemoteTensorWrapper& other, const qx::Coordinate& begin, const qx::Coordinate& end) {
                return RemoteTensorWrapper(qx::RemoteTensor(other.tensor, begin, end));
            }),
            py::arg("remote_tensor"), py::arg("begin"), py::arg("end"), R"(
            Constructs a RoiRemoteTensor object using a specified range of coordinates on an existing RemoteTensor.

            :param remote_tensor: The RemoteTensor object on which the RoiRemoteTensor will be based.
            :type remote_tensor: quorvix.RemoteTensor
            :param begin: The starting coordinates for the tensor bound.
            :type begin: quorvix.Coordinate
            :param end: The ending coordinates for the tensor bound.
            :type end: quorvix.Coordinate
        )");
    cls.def(
        "get_device_name", [](const RemoteTensorWrapper& self) { return self.tensor.get_device_name(); }, R"(
            Returns name of a device on which the tensor is allocated.

            :return: A device name string in fully specified format `<device_name>[.<device_id>[.<tile_id>]]`.
            :rtype: str
        )");
    // The parameters are rebuilt into a new dict on each call, so changing that dict does not
    // change the tensor.
    cls.def(
        "get_params", [](const RemoteTensorWrapper& self) { return params_to_py_dict(self.tensor.get_params()); },
        R"(
            Returns a dict of device-specific parameters required for low-level
            operations with the underlying tensor.
            Parameters include device/context/surface/buffer handles, access flags, etc.
            Content of the returned dict depends on remote execution context that is
            currently set on the device (working scenario).

            :return: A dictionary of device-specific parameters.
            :rtype: dict
        )");
    add_copies(cls);
    cls.def(
        "get_shape", [](const RemoteTensorWrapper& self) { return self.tensor.get_shape(); }, R"(
            Gets Tensor's shape.

            :rtype: quorvix.Shape
        )");
    cls.def(
        "get_byte_size", [](const RemoteTensorWrapper& self) { return self.tensor.get_byte_size(); }, R"(
            Gets Tensor's size in bytes.

            :rtype: int
        )");
    add_data_properties(cls);
    cls.def("__repr__", &remote_tensor_repr);
}

// Both regclass_VAContext and regclass_VASurfaceTensor call this function. The first call creates
// the class, and any later call finds the module attribute and borrows it as the same class,
// instead of registering a second class under that name.
VASurfaceTensorClass declare_VASurfaceTensor(py::module m) {
    if (py::hasattr(m, "VASurfaceTensor"))
        return py::reinterpret_borrow<VASurfaceTensorClass>(m.attr("VASurfaceTensor"));
    return VASurfaceTensorClass(m, "VASurfaceTensor");
}

void regclass_VASurfaceTensor(py::module m) {
    // Members are added to whichever class object declare_VASurfaceTensor returns, so the
    // VASurfaceTensor that VAContext's methods already name gains them.
    auto cls = declare_VASurfaceTensor(m);
    // surface_id and plane_id read the tensor's DEV_OBJECT_HANDLE and VA_PLANE parameters; a
    // tensor without one of them raises the error that read_uint_param throws.
    cls.def_property_readonly(
        "surface_id", [](const VASurfaceTensorWrapper& self) { return read_uint_param(self.tensor, "DEV_OBJECT_HANDLE"); },
        R"(
            Returns ID of underlying video decoder surface.

            :return: VASurfaceID of the tensor.
            :rtype: int
        )");
    cls.def_property_readonly(
        "plane_id", [](const VASurfaceTensorWrapper& self) { return read_uint_param(self.tensor, "VA_PLANE"); },
        R"(
            Returns plane ID of underlying video decoder surface.

            :return: Plane ID of underlying video decoder surface.
            :rtype: int
        )");
    // Only data is redefined here; bytes_data and str_data come from RemoteTensor and raise the
    // same NotImplementedError.
    cls.def_property_readonly(
        "data", [](VASurfaceTensorWrapper&) { Common::utils::raise_not_implemented(); }, R"(
            This property is not implemented.
        )");
    cls.def("__repr__", &remote_tensor_repr);
}
