// RemoteContext and VAContext: device memory contexts, which make remote tensors (and host
// tensors the device reaches fast). The tensor-making calls release the GIL around the core.

#include "core/remote_context.hpp"

#include <map>
#include <utility>

#include <pybind11/stl.h>

#include "core/remote_tensor.hpp"
#include "quorvix/runtime/core.hpp"
#include "quorvix/runtime/properties.hpp"
#include "utils/property_map.hpp"
#include "utils/utils.hpp"

namespace {

using qx::zorlan_gpu::SharedMemType;

// The parameters of a tensor over one plane of a VA surface.
qx::AnyMap surface_params(uint32_t surface, uint32_t plane) {
    // The keys are the names of the core's GPU properties, and each value keeps its C++ type: the
    // shared-memory kind as the SharedMemType enum, and the surface and plane as uint32_t.
    // Together they describe one plane of an existing VA surface to create_tensor.
    return {{qx::zorlan_gpu::shared_mem_type.name(), SharedMemType::VA_SURFACE},
            {qx::zorlan_gpu::dev_object_handle.name(), surface},
            {qx::zorlan_gpu::va_plane.name(), plane}};
}

VASurfaceTensorWrapper surface_tensor(qx::RemoteContext& context,
                                      const qx::Shape& shape,
                                      const qx::element::Type& type,
                                      uint32_t surface,
                                      uint32_t plane) {
    // Wrapping the result in VASurfaceTensorWrapper makes Python see it as a VASurfaceTensor,
    // whose surface_id and plane_id are read back from the tensor's parameters.
    return VASurfaceTensorWrapper(context.create_tensor(type, shape, surface_params(surface, plane)));
}

}  // namespace

void regclass_RemoteContext(py::module m) {
    // VAContext derives from this class in Python and declares the same shared_ptr holder.
    py::class_<RemoteContextWrapper, std::shared_ptr<RemoteContextWrapper>> cls(m, "RemoteContext");
    cls.def(
        "get_device_name", [](RemoteContextWrapper& self) { return self.context.get_device_name(); }, R"(
            Returns name of a device on which the context is allocated.

            :return: A device name string in fully specified format `<device_name>[.<device_id>[.<tile_id>]]`.
            :rtype: str
        )");
    cls.def(
        "get_params",
        [](RemoteContextWrapper& self) {
            py::dict params;
            // Each value is cast from the core's Any type as it is held, and keys become Python
            // strings; an empty map gives an empty dict.
            for (const auto& [name, value] : self.context.get_params())
                params[py::str(name)] = py::cast(value);
            return params;
        },
        R"(
            Returns a dict of device-specific parameters required for low-level
            operations with the underlying context.
            Parameters include device/context handles, access flags, etc.
            Content of the returned dict depends on remote execution context that is
            currently set on the device (working scenario).

            :return: A dictionary of device-specific parameters.
            :rtype: dict
        )");
    cls.def(
        "create_tensor",
        [](RemoteContextWrapper& self, const qx::element::Type& type, const qx::Shape& shape,
           const std::map<std::string, py::object>& properties) {
            // The Python properties are converted while the GIL is still held, and after the
            // release only C++ values are used. The release ends with the lambda, so pybind11
            // casts the returned wrapper to a RemoteTensor with the GIL held again.
            const qx::AnyMap params = Common::utils::any_map_from_properties(properties);
            py::gil_scoped_release release;
            return RemoteTensorWrapper(self.context.create_tensor(type, shape, params));
        },
        py::arg("type"), py::arg("shape"), py::arg("properties"), R"(
            Allocates memory tensor in device memory or wraps user-supplied memory handle
            using the specified tensor description and low-level device-specific parameters.
            Returns the object that implements the RemoteTensor interface.

            GIL is released while running this function.

            :param type: Defines the element type of the tensor.
            :type type: quorvix.Type
            :param shape: Defines the shape of the tensor.
            :type shape: quorvix.Shape
            :param properties: dict of the low-level tensor object parameters.
            :type properties: dict
            :return: A remote tensor instance.
            :rtype: quorvix.RemoteTensor
        )");
    cls.def(
        "create_host_tensor",
        [](RemoteContextWrapper& self, const qx::element::Type& type, const qx::Shape& shape) {
            // This follows the same pattern as create_tensor: the core call runs without the GIL,
            // and the returned host tensor is cast to a Python Tensor after the GIL is taken back.
            py::gil_scoped_release release;
            return self.context.create_host_tensor(type, shape);
        },
        py::arg("type"), py::arg("shape"), R"(
            This method is used to create a host tensor object friendly for the device in
            current context. For example, GPU context may allocate USM host memory
            (if corresponding extension is available), which could be more efficient
            than regular host memory.

            GIL is released while running this function.

            :param type: Defines the element type of the tensor.
            :type type: quorvix.Type
            :param shape: Defines the shape of the tensor.
            :type shape: quorvix.Shape
            :return: A tensor instance with device friendly memory.
            :rtype: quorvix.Tensor
        )");
}

void regclass_VAContext(py::module m) {
    py::class_<VAContextWrapper, std::shared_ptr<VAContextWrapper>, RemoteContextWrapper> cls(m, "VAContext");
    declare_VASurfaceTensor(m);
    // The context is created on the "GPU" device as a VA-shared context. The display handle is
    // passed through untouched as a void pointer, and target_tile_id goes in as given, including
    // its default of -1.
    cls.def(py::init([](qx::Core& core, void* display, int target_tile_id) {
                const qx::AnyMap params = {
                    {qx::zorlan_gpu::context_type.name(), qx::zorlan_gpu::ContextType::VA_SHARED},
                    {qx::zorlan_gpu::va_device.name(), display},
                    {qx::zorlan_gpu::tile_id.name(), target_tile_id}};
                // Unlike the tensor methods, this constructor keeps the GIL held while
                // create_context runs; the returned core context is moved into the wrapper that
                // py::init stores.
                return VAContextWrapper(core.create_context("GPU", params));
            }),
            py::arg("core"), py::arg("display"), py::arg("target_tile_id") = -1, R"(
            Constructs remote context object from valid VA display handle.

            :param core: Quorvix Runtime Core object.
            :type core: quorvix.Core
            :param device: A valid `VADisplay` to create remote context from.
            :type device: Any
            :param target_tile_id: Desired tile id within given context for multi-tile system.
                                   Default value (-1) means that root device should be used.
            :type target_tile_id: int
            :return: A context instance.
        )");
    // Here call_guard releases the GIL around the lambda body only: the arguments are converted
    // before it and the result pair is cast after it, both with the GIL held.
    cls.def(
        "create_tensor_nv12",
        [](VAContextWrapper& self, size_t height, size_t width, uint32_t nv12_surface) {
            // Y is full size with one channel, and UV is half size in each direction with two
            // channels; they are planes 0 and 1 of the same surface. For height 480 and width 640,
            // Y is {1, 480, 640, 1} and UV is {1, 240, 320, 2}. Odd sizes round down, so a height
            // of 481 also gives 240 UV rows.
            auto y = surface_tensor(self.context, {1, height, width, 1}, qx::element::u8, nv12_surface, 0);
            auto uv = surface_tensor(self.context, {1, height / 2, width / 2, 2}, qx::element::u8, nv12_surface, 1);
            // The pair becomes a Python tuple of two VASurfaceTensor objects, with Y first.
            return std::make_pair(std::move(y), std::move(uv));
        },
        py::call_guard<py::gil_scoped_release>(),
        py::arg("height"), py::arg("width"), py::arg("nv12_surface"), R"(
            This function is used to obtain a NV12 tensor from NV12 VA decoder output.
            The result contains two remote tensors for Y and UV planes of the surface.

            GIL is released while running this function.

            :param height: A height of Y plane.
            :type height: int
            :param width: A width of Y plane
            :type width: int
            :param nv12_surface: NV12 `VASurfaceID` to create NV12 from.
            :type nv12_surface: int
            :return: A pair of remote tensors for each plane.
            :rtype: tuple[quorvix.VASurfaceTensor, quorvix.VASurfaceTensor]
        )");
    // This is a single-plane form of the same call: the caller chooses the type, shape and plane,
    // and the plane defaults to 0. surface_tensor takes the shape before the type, the reverse of
    // this method's argument order.
    cls.def(
        "create_tensor",
        [](VAContextWrapper& self, const qx::element::Type& type, const qx::Shape& shape, uint32_t surface,
           uint32_t plane) { return surface_tensor(self.context, shape, type, surface, plane); },
        py::call_guard<py::gil_scoped_release>(),
        py::arg("type"), py::arg("shape"), py::arg("surface"), py::arg("plane") = 0, R"(
            Create remote tensor from VA surface handle.

            GIL is released while running this function.

            :param type: Defines the element type of the tensor.
            :type type: quorvix.Type
            :param shape: Defines the shape of the tensor.
            :type shape: quorvix.Shape
            :param surface: `VASurfaceID` to create tensor from.
            :type surface: int
            :param plane: An index of a plane inside `VASurfaceID` to create tensor from. Default: 0
            :type plane: int
            :return: A remote tensor instance wrapping `VASurfaceID`.
            :rtype: quorvix.VASurfaceTensor
        )");
}
