// Core: the Python class over qx::Core. Python arguments (paths, property dicts, buffers) are
// converted with the GIL held; reading, compiling, importing and querying models and listing
// devices release it around the core call only.

#include "core/core.hpp"

#include <cstring>
#include <istream>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "core/common.hpp"
#include "core/remote_context_wrapper.hpp"
#include "graph/op_extension.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/runtime/core.hpp"
#include "utils/shared_stream_buffer.hpp"
#include "utils/property_map.hpp"
#include "utils/utils.hpp"

namespace {

using CoreClass = py::class_<qx::Core, std::shared_ptr<qx::Core>>;
using Properties = std::map<std::string, py::object>;
using ModelPtr = std::shared_ptr<qx::Model>;
using Common::utils::any_map_from_properties;
using Common::utils::fs_path_from_py_object;

// A u8 tensor of shape [n] owning a copy of the buffer's bytes.
qx::Tensor copy_into_weights(const py::buffer_info& weights) {
    // Takes the item count as the byte count, which matches because the callers here pass only
    // byte buffers; a default-constructed buffer_info has size 0 and yields an empty tensor.
    const auto size = static_cast<size_t>(weights.size);
    // The tensor allocates and owns its storage, so the copy stays valid after the Python object
    // is freed or the GIL is released.
    qx::Tensor tensor(qx::element::u8, qx::Shape{size});
    // Skipping the copy when empty matters for the default buffer_info, whose ptr is null; memcpy
    // with a null pointer is undefined even for zero bytes.
    if (size > 0)
        std::memcpy(tensor.data(), weights.ptr, size);
    return tensor;
}

// A read-only view of what the object's getbuffer() returns (io.BytesIO: its whole content).
py::buffer_info view_of_getbuffer(const py::object& holder) {
    // The returned info holds the Python buffer export until it is destroyed, so the object's
    // memory stays pinned and a BytesIO cannot be resized while the view lives.
    return py::buffer(holder.attr("getbuffer")()).request();
}

// Imports io on every call and uses isinstance, so subclasses of io.BytesIO count too.
bool is_bytes_io(const py::object& obj) {
    return py::isinstance(obj, py::module_::import("io").attr("BytesIO"));
}

// Model bytes are viewed in place and weights are copied while the GIL is held. Only the string
// construction and the core read run without it. None weights become a u8 tensor of shape [0].
ModelPtr read_model_from_stream(const qx::Core& self, const py::object& model, const py::object& weights) {
    model.attr("seek")(0);
    const py::buffer_info model_view = view_of_getbuffer(model);
    // Weights, when given, must also offer getbuffer(), since they go through the same view helper
    // as the model.
    const qx::Tensor tensor = weights.is_none() ? copy_into_weights(py::buffer_info())
                                                : copy_into_weights(view_of_getbuffer(weights));
    // Declared after model_view, so it is destroyed first; the GIL is back before model_view
    // releases its Python buffer on return.
    py::gil_scoped_release release;
    // Copying raw bytes needs no GIL: the memory is pinned by model_view, not by Python reference
    // counting.
    const std::string text(static_cast<const char*>(model_view.ptr), static_cast<size_t>(model_view.size));
    return self.read_model(text, tensor);
}

// Only str and pathlib.Path (and their subclasses) pass the check. Path and property conversion
// touch Python objects, so it is all done before the GIL is released.
ModelPtr read_model_from_path(const qx::Core& self,
                              const py::object& model,
                              const py::object& weights,
                              const Properties& config) {
    // The error names the argument's type through str() of its class, for example "<class 'int'>".
    if (!py::isinstance(model, py::module_::import("pathlib").attr("Path")) && !py::isinstance<py::str>(model))
        throw py::type_error("Provided python object type " + py::str(py::type::handle_of(model)).cast<std::string>() +
                             " isn't supported as 'model' argument.");
    const auto model_path = fs_path_from_py_object(model);
    // None weights map to an empty path, which is handed on to the core unchanged.
    const auto weights_path = weights.is_none() ? std::filesystem::path() : fs_path_from_py_object(weights);
    const qx::AnyMap properties = any_map_from_properties(config);
    // Everything passed to the core is plain C++ by now, so no Python object is touched while the
    // GIL is released.
    py::gil_scoped_release release;
    return self.read_model(model_path, weights_path, properties);
}

// Model text is copied into a std::string. Weights are only viewed through a Tensor over the bytes
// object's memory. That memory stays pinned by weights_view, which is declared before the GIL
// release and so outlives the core call.
qx::CompiledModel compile_from_buffers(qx::Core& self,
                                       const py::object& model_buffer,
                                       const py::object& weight_buffer,
                                       const std::string& device_name,
                                       const Properties& properties) {
    // The weights are viewed, not copied: the core copies what it keeps beyond the call.
    py::buffer_info weights_view;
    // Default for None and for zero-length weights: for b"" the size check fails, so the core sees
    // this empty [0] tensor rather than one over a zero-size pointer.
    qx::Tensor weights(qx::element::u8, qx::Shape{0});
    if (!weight_buffer.is_none()) {
        // The object is viewed as bytes, and the resulting info keeps the export alive until the
        // function returns.
        weights_view = py::buffer(py::bytes(weight_buffer)).request();
        if (weights_view.size > 0)
            weights = qx::Tensor(qx::element::u8, qx::Shape{static_cast<size_t>(weights_view.size)}, weights_view.ptr);
    }
    const qx::AnyMap config = any_map_from_properties(properties);
    // pybind11's std::string caster accepts both str and bytes, copying the content.
    const auto text = model_buffer.cast<std::string>();
    // weights_view is destroyed after this guard, so its buffer is released with the GIL held
    // again.
    py::gil_scoped_release release;
    return self.compile_model(text, weights, device_name, config);
}

// Bytes are read in place through a stream over the object's memory, not copied up front.
// Properties are converted first, so a bad property dict raises before the stream type is checked.
qx::CompiledModel import_from_stream(qx::Core& self,
                                     const py::object& model_stream,
                                     const std::string& device_name,
                                     const Properties& properties) {
    const qx::AnyMap config = any_map_from_properties(properties);
    py::buffer_info view;
    // A BytesIO is rewound and its whole content viewed; a bytes object is viewed directly.
    // Anything else, such as bytearray or an open file, raises the type error below.
    if (is_bytes_io(model_stream)) {
        model_stream.attr("seek")(0);
        view = view_of_getbuffer(model_stream);
    } else if (py::isinstance<py::bytes>(model_stream)) {
        view = py::buffer(model_stream).request();
    } else {
        throw py::type_error("Core.import_model(model_stream) incompatible function argument: `model_stream` must "
                             "be an io.BytesIO object or bytes but " +
                             py::repr(model_stream).cast<std::string>() + "` provided");
    }
    // The core reads the Python object's memory in place, pinned by the view.
    qx::SharedStreamBuffer buffer(static_cast<const char*>(view.ptr), static_cast<size_t>(view.size));
    // The istream only borrows the stream buffer, which in turn only borrows view's memory; all
    // three are locals, so they live until the core call returns.
    std::istream stream(&buffer);
    // The view and the stream objects were declared before this guard, so they are destroyed after
    // it, with the GIL held again.
    py::gil_scoped_release release;
    return self.import_model(stream, device_name, config);
}

// Shared by the get_available_devices method and the available_devices property, so both release
// the GIL the same way.
std::vector<std::string> available_devices(const qx::Core& self) {
    py::gil_scoped_release release;
    return self.get_available_devices();
}

// Common first paragraph prefixed to each read_model overload's docstring, followed by its own
// parameter text.
const char* const read_model_head = R"(
            Reads models from IR / ONNX / PDPD / TF and TFLite formats.

            GIL is released while running this function.
)";

// pybind11 tries same-named overloads in registration order. The one-argument set_property
// overloads split on dict versus 2-item sequence. The two-argument ones split the same way after
// the device name. None of these release the GIL.
void add_properties(CoreClass& cls) {
    cls.def(
        "set_property",
        [](qx::Core& self, const Properties& properties) { self.set_property(any_map_from_properties(properties)); },
        py::arg("properties"), R"(
            Sets properties.

            :param properties: dict of pairs: (property name, property value).
            :type properties: dict
        )");
    cls.def(
        "set_property",
        [](qx::Core& self, const std::pair<std::string, py::object>& property) {
            // Wraps the single pair into a one-entry map, so the tuple form reaches the same core
            // call as a one-item dict.
            self.set_property({{property.first, Common::utils::any_from_py_object(property.second)}});
        },
        py::arg("property"), R"(
            Sets properties for the device.

            :param property: tuple of (property name, matching property value).
            :type property: tuple
        )");
    cls.def(
        "set_property",
        [](qx::Core& self, const std::string& device_name, const Properties& properties) {
            // The device name selects which device's properties are set; the map is built with the
            // GIL held.
            self.set_property(device_name, any_map_from_properties(properties));
        },
        py::arg("device_name"), py::arg("properties"), R"(
            Sets properties for the device.

            :param device_name: Name of the device.
            :type device_name: str
            :param properties: dict of pairs: (property name, property value).
            :type properties: dict
        )");
    cls.def(
        "set_property",
        [](qx::Core& self, const std::string& device_name, const std::pair<std::string, py::object>& property) {
            self.set_property(device_name, {{property.first, Common::utils::any_from_py_object(property.second)}});
        },
        py::arg("device_name"), py::arg("property"), R"(
            Sets properties for the device.

            :param device_name: Name of the device.
            :type device_name: str
            :param property: tuple of (property name, matching property value).
            :type property: tuple
        )");
    // Needs all three arguments, so two-string calls skip it and reach the next overload.
    cls.def(
        "get_property",
        [](const qx::Core& self, const std::string& device_name, const std::string& name, const Properties& arguments) {
            // The core returns a type-erased value that is turned back into a Python object here.
            return Common::utils::py_object_from_any(
                self.get_property(device_name, name, any_map_from_properties(arguments)));
        },
        py::arg("device_name"), py::arg("name"), py::arg("arguments"), R"(
            Gets properties dedicated to device behaviour.

            :param device_name: A name of a device to get a properties value.
            :type device_name: str
            :param name: Property name.
            :type name: str
            :param arguments: Additional arguments to get a property.
            :type arguments: dict[str, Any]
            :return: Extracted information from property.
            :rtype: object
        )");
    // With two strings the first is the device name; a single string falls through to the
    // Core-level overload below.
    cls.def(
        "get_property",
        [](const qx::Core& self, const std::string& device_name, const std::string& property) {
            return Common::utils::py_object_from_any(self.get_property(device_name, property));
        },
        py::arg("device_name"), py::arg("property"), R"(
            Gets properties dedicated to device behaviour.

            :param device_name: A name of a device to get a properties value.
            :type device_name: str
            :param property: Property or name of Property.
            :type property: str
            :return: Extracted information from property.
            :rtype: object
        )");
    cls.def(
        "get_property",
        [](const qx::Core& self, const std::string& property) {
            return Common::utils::py_object_from_any(self.get_property(property));
        },
        py::arg("property"), R"(
            Gets properties dedicated to Core behaviour.

            :param property: Property or name of Property.
            :type property: str
            :return: Extracted information from property.
            :rtype: object
        )");
}

// Each model overload converts properties under the GIL and releases it around the core call.
// Order matters: the path overloads take any object, so the Model overloads come first. The
// two-argument model overload catches (Model, dict) before the path form. properties has no
// default in any overload.
void add_compile(CoreClass& cls) {
    cls.def(
        "compile_model",
        [](qx::Core& self, const ModelPtr& model, const std::string& device_name, const Properties& properties) {
            const auto config = any_map_from_properties(properties);
            py::gil_scoped_release release;
            // Converting to a pointer to const shares ownership with the Python-held model, so the
            // model stays alive during compilation.
            return self.compile_model(std::shared_ptr<const qx::Model>(model), device_name, config);
        },
        py::arg("model"), py::arg("device_name"), py::arg("properties"), R"(
            Creates a compiled model from a source model object.
            Users can create as many compiled models as they need, and use them simultaneously
            (up to the limitation of the hardware resources).

            GIL is released while running this function.

            :param model: Model acquired from read_model function.
            :type model: quorvix.Model
            :param device_name: Name of the device which will load the model.
            :type device_name: str
            :param properties: Optional dict of pairs: (property name, property value) relevant only for this load operation.
            :type properties: dict
            :return: A compiled model.
            :rtype: quorvix.CompiledModel
        )");
    // Two-argument form with no device name, matched before the two-argument path overload below.
    cls.def(
        "compile_model",
        [](qx::Core& self, const ModelPtr& model, const Properties& properties) {
            const auto config = any_map_from_properties(properties);
            py::gil_scoped_release release;
            return self.compile_model(std::shared_ptr<const qx::Model>(model), config);
        },
        py::arg("model"), py::arg("properties"), R"(
            Creates and loads a compiled model from a source model to the default Quorvix device
            selected by AUTO plugin. Users can create as many compiled models as they need,
            and use them simultaneously (up to the limitation of the hardware resources).

            GIL is released while running this function.

            :param model: Model acquired from read_model function.
            :type model: quorvix.Model
            :param properties: Optional dict of pairs: (property name, property value) relevant only for this load operation.
            :type properties: dict
            :return: A compiled model.
            :rtype: quorvix.CompiledModel
        )");
    cls.def(
        "compile_model",
        [](qx::Core& self, const py::object& model_path, const std::string& device_name, const Properties& properties) {
            const auto config = any_map_from_properties(properties);
            // Path conversion reads the Python object, so it happens before the release.
            const auto path = fs_path_from_py_object(model_path);
            py::gil_scoped_release release;
            return self.compile_model(path, device_name, config);
        },
        py::arg("model_path"), py::arg("device_name"), py::arg("properties"), R"(
            Reads model and creates a compiled model from IR / ONNX / PDPD / TF and TFLite file.
            This can be more efficient than using read_model + compile_model(model_in_memory_object) flow,
            especially for cases when caching is enabled and cached model is available.

            GIL is released while running this function.

            :param model_path: A path to a model in IR / ONNX / PDPD / TF and TFLite format.
            :type model_path: Union[str, bytes, pathlib.Path]
            :param device_name: Name of the device which will load the model.
            :type device_name: str
            :param properties: Optional dict of pairs: (property name, property value) relevant only for this load operation.
            :type properties: dict
            :return: A compiled model.
            :rtype: quorvix.CompiledModel
        )");
    // Four arguments, so it never competes with the three-argument path overload above.
    cls.def("compile_model", &compile_from_buffers, py::arg("model_buffer"), py::arg("weight_buffer"),
            py::arg("device_name"), py::arg("properties"), R"(
            Create a compiled model from IR model buffer and weight buffer in memory.
            This can be more efficient than using read_model + compile_model(model_in_memory_object) flow,
            especially for cases when caching is enabled and cached model is available.

            GIL is released while running this function.

            :param model_buffer: A string buffer of IR xml in memory
            :type model_buffer: str
            :param weight_buffer: A byte buffer of IR weights in memory
            :type weight_buffer: bytes
            :param device_name: Name of the device which will load the model.
            :type device_name: str
            :param properties: Optional dict of pairs: (property name, property value) relevant only for this load operation.
            :type properties: dict
            :return: A compiled model.
            :rtype: quorvix.CompiledModel
        )");
    // Registered after the two-argument model overload, so a Model here never reaches path
    // conversion.
    cls.def(
        "compile_model",
        [](qx::Core& self, const py::object& model_path, const Properties& properties) {
            const auto config = any_map_from_properties(properties);
            const auto path = fs_path_from_py_object(model_path);
            py::gil_scoped_release release;
            return self.compile_model(path, config);
        },
        py::arg("model_path"), py::arg("properties"), R"(
            Reads model and creates a compiled model from IR / ONNX / PDPD / TF and TFLite file with device selected by AUTO plugin.
            This can be more efficient than using read_model + compile_model(model_in_memory_object) flow,
            especially for cases when caching is enabled and cached model is available.

            GIL is released while running this function.

            :param model_path: A path to a model in IR / ONNX / PDPD / TF and TFLite format.
            :type model_path: Union[str, bytes, pathlib.Path]
            :param properties: Optional dict of pairs: (property name, property value) relevant only for this load operation.
            :type properties: dict
            :return: A compiled model.
            :rtype: quorvix.CompiledModel
        )");
    // The context type separates this from (Model, str, dict): a RemoteContext is not a str, so
    // that overload fails and this one is tried.
    cls.def(
        "compile_model",
        [](qx::Core& self, const ModelPtr& model, const RemoteContextWrapper& context, const Properties& properties) {
            const auto config = any_map_from_properties(properties);
            py::gil_scoped_release release;
            // Only the wrapped core context is passed; the wrapper itself stays with the Python
            // caller.
            return self.compile_model(std::shared_ptr<const qx::Model>(model), context.context, config);
        },
        py::arg("model"), py::arg("context"), py::arg("properties"), R"(
            Creates a compiled model from a source model within a specified remote context.

            GIL is released while running this function.

            :param model: Model acquired from read_model function.
            :type model: quorvix.Model
            :param context: RemoteContext instance.
            :type context: quorvix.RemoteContext
            :param properties: dict of pairs: (property name, property value) relevant only for this load operation.
            :type properties: dict
            :return: A compiled model.
            :rtype: quorvix.CompiledModel
        )");
}

// Contexts come back wrapped in RemoteContextWrapper. These calls keep the GIL held throughout.
void add_contexts_and_versions(CoreClass& cls) {
    cls.def(
        "create_context",
        [](qx::Core& self, const std::string& device_name, const Properties& properties) {
            // Properties are converted inline, so a conversion error is raised before any context
            // is created.
            return RemoteContextWrapper(self.create_context(device_name, any_map_from_properties(properties)));
        },
        py::arg("device_name"), py::arg("properties"), R"(
            Creates a new remote shared context object on the specified accelerator device
            using specified plugin-specific low-level device API parameters.

            :param device_name: Name of a device to create a new shared context on.
            :type device_name: str
            :param properties: dict of device-specific shared context remote properties.
            :type properties: dict
            :return: Remote context instance.
            :rtype: quorvix.RemoteContext
        )");
    cls.def(
        "get_default_context",
        [](qx::Core& self, const std::string& device_name) {
            return RemoteContextWrapper(self.get_default_context(device_name));
        },
        py::arg("device_name"), R"(
            Gets default (plugin-supplied) shared context object for the specified accelerator device.

            :param device_name: Name of a device to get a default shared context from.
            :type device_name: str
            :return: Remote context instance.
            :rtype: quorvix.RemoteContext
        )");
    // Bound directly to the core method; the result goes through pybind11's map conversion.
    cls.def("get_versions", &qx::Core::get_versions, py::arg("device_name"), R"(
            Returns device plugins version information.

            :param device_name: Device name to identify a plugin.
            :type device_name: str
            :return: Plugin version information.
            :rtype: dict[str, quorvix.Version]
        )");
}

// Overload order decides dispatch. read_model(b"...") takes the first overload with empty weights.
// read_model(str, Tensor) takes the second. read_model("m.xml") fails both (str is not bytes,
// weights has no default) and reaches the third, which takes the path branch.
void add_read_and_import(CoreClass& cls) {
    cls.def(
        "read_model",
        [](const qx::Core& self, const py::bytes& model, const py::bytes& weights) {
            // Copies the bytes into a std::string while the GIL is still held.
            const std::string text = model;
            // With the default b"" the copy helper yields a [0] tensor. Otherwise the weights are
            // copied, so nothing Python-owned is read after the release.
            const qx::Tensor tensor = copy_into_weights(py::buffer(weights).request());
            py::gil_scoped_release release;
            return self.read_model(text, tensor);
        },
        py::arg("model"), py::arg("weights") = py::bytes(), (std::string(read_model_head) + R"(
            :param model: Bytes with model in IR / ONNX / PDPD / TF and TFLite format.
            :type model: bytes
            :param weights: Bytes with tensor's data.
            :type weights: bytes
            :return: A model.
            :rtype: quorvix.Model
        )").c_str());
    // The call guard releases the GIL only for the lambda body; argument conversion has already
    // run with it held.
    cls.def(
        "read_model",
        [](const qx::Core& self, const std::string& model, const qx::Tensor& weights) {
            // The Tensor is passed by reference; the Python object keeps it alive for the duration
            // of the call.
            return self.read_model(model, weights);
        },
        py::call_guard<py::gil_scoped_release>(), py::arg("model"), py::arg("weights"),
        (std::string(read_model_head) + R"(
            :param model: A string with model in IR / ONNX / PDPD / TF and TFLite format.
            :type model: str
            :param weights: Tensor with weights. Reading ONNX / PDPD / TF and TFLite models
                            doesn't support loading weights from weights tensors.
            :type weights: quorvix.Tensor
            :return: A model.
            :rtype: quorvix.Model
        )").c_str());
    cls.def(
        "read_model",
        [](const qx::Core& self, const py::object& model, const py::object& weights, const Properties& config) {
            // BytesIO models go to the stream reader; anything else goes to the path reader, which
            // raises for unsupported types. Only the path branch passes config to the core.
            if (is_bytes_io(model))
                return read_model_from_stream(self, model, weights);
            return read_model_from_path(self, model, weights, config);
        },
        py::arg("model"), py::arg("weights") = py::none(), py::arg("config") = Properties{},
        (std::string(read_model_head) + R"(
            :param model: A path to a model in IR / ONNX / PDPD / TF and TFLite format or a model itself wrapped in io.BytesIO format.
            :type model: Union[str, pathlib.Path, io.BytesIO]
            :param weights: A path to a data file For IR format (*.bin): if path is empty,
                            it tries to read a bin file with the same name as xml and if the bin
                            file with the same name was not found, loads IR without weights.
                            For ONNX format (*.onnx): weights parameter is not used.
                            For PDPD format (*.pdmodel) weights parameter is not used.
                            For TF format (*.pb): weights parameter is not used.
                            For TFLite format (*.tflite) weights parameter is not used.
            :type weights: Union[str, pathlib.Path, io.BytesIO]
            :param config: Optional map of pairs: (property name, property value) relevant only for this read operation.
            :type config: dict, optional
            :return: A model.
            :rtype: quorvix.Model
        )").c_str());
    // Registered before the stream overload, which accepts any object; with the order reversed, a
    // Tensor would reach import_from_stream and raise its type error.
    cls.def(
        "import_model",
        [](qx::Core& self, const qx::Tensor& tensor, const std::string& device_name, const Properties& properties) {
            const auto config = any_map_from_properties(properties);
            py::gil_scoped_release release;
            // The tensor is passed by reference to the core while the Python caller still holds
            // it.
            return self.import_model(tensor, device_name, config);
        },
        py::arg("tensor"), py::arg("device_name"), py::arg("properties"), R"(
            Imports a compiled model from a previously exported one.

            :param compiled_blob: qx::Tensor input blob containing a model previously exported using the qx::CompiledModel::export_model method.
            :type compiled_blob: quorvix.Tensor
            :param device_name: Name of device to which compiled model is imported.
                                Note: if device_name is not used to compile the original model, an exception is thrown.
            :type device_name: str
            :param properties: Optional map of pairs: (property name, property value) relevant only for this load operation.
            :type properties: dict, optional
            :return: A compiled model.
            :rtype: quorvix.CompiledModel
        )");
    cls.def("import_model", &import_from_stream, py::arg("model_stream"), py::arg("device_name"),
            py::arg("properties"), R"(
            Imports a compiled model from a previously exported one.

            Advanced version of `import_model`. It utilizes, streams from standard
            Python library `io`.

            GIL is released while running this function.

            :param model_stream: Input stream, containing a model previously exported, using export_model method.
            :type model_stream: typing.Union[io.BytesIO, bytes]
            :param device_name: Name of device to which compiled model is imported.
                                Note: if device_name is not used to compile the original model, an exception is thrown.
            :type device_name: str
            :param properties: Optional map of pairs: (property name, property value) relevant only for this load operation.
            :type properties: dict, optional
            :return: A compiled model.
            :rtype: quorvix.CompiledModel

            :Example:
            .. code-block:: python

                user_stream = io.BytesIO()
                compiled.export_model(user_stream)

                with open('./my_model', 'wb') as f:
                    f.write(user_stream.getvalue())

                # ...

                new_compiled = core.import_model(user_stream, "CPU")
        )");
}

// Plugin, XML-config and unload calls run with the GIL held; only query_model releases it.
void add_plugins(CoreClass& cls) {
    cls.def(
        "register_plugin",
        [](qx::Core& self, const py::object& plugin, const std::string& device_name, const Properties& config) {
            const auto properties = any_map_from_properties(config);
            // The plugin path is turned into a narrow std::string before it reaches the core.
            self.register_plugin(fs_path_from_py_object(plugin).string(), device_name, properties);
        },
        py::arg("plugin"), py::arg("device_name"), py::arg("config") = Properties{}, R"(
            Register a new device and plugin which enable this device inside Quorvix Runtime.

            :param plugin: A path (absolute or relative) or name of a plugin. Depending on platform,
                           `plugin` is wrapped with shared library suffix and prefix to identify
                           library full name E.g. on Linux platform plugin name specified as `plugin_name`
                           will be wrapped as `libplugin_name.so`.
            :type plugin: Union[str, bytes, pathlib.Path]
            :param device_name: A device name to register plugin for.
            :type device_name: str
            :param config: Plugin default configuration
            :type config: dict, optional
        )");
    cls.def(
        "register_plugins",
        [](qx::Core& self, const py::object& xml_config_file) {
            self.register_plugins(fs_path_from_py_object(xml_config_file));
        },
        py::arg("xml_config_file"), R"(
            Registers a device plugin to Quorvix Runtime Core instance using XML configuration
            file with plugins description.

            :param xml_config_file: A path to .xml file with plugins to register.
            :type xml_config_file: Union[str, bytes, pathlib.Path]
        )");
    // Bound straight to the core method; the device name is converted by pybind11's string caster.
    cls.def("unload_plugin", &qx::Core::unload_plugin, py::arg("device_name"), R"(
            Unloads the previously loaded plugin identified by device_name from Quorvix Runtime.
            The method is needed to remove loaded plugin instance and free its resources.
            If plugin for a specified device has not been created before, the method throws an exception.

            :param device_name: A device name identifying plugin to remove from Quorvix.
            :type device_name: str
        )");
    // properties defaults to an empty dict, so query_model(model, "CPU") is valid.
    cls.def(
        "query_model",
        [](const qx::Core& self, const ModelPtr& model, const std::string& device_name, const Properties& properties) {
            const auto config = any_map_from_properties(properties);
            py::gil_scoped_release release;
            // Shares ownership of the model as a pointer to const, as the compile overloads do.
            return self.query_model(std::shared_ptr<const qx::Model>(model), device_name, config);
        },
        py::arg("model"), py::arg("device_name"), py::arg("properties") = Properties{}, R"(
            Query device if it supports specified model with specified properties.

            GIL is released while running this function.

            :param model: Model object to query.
            :type model: quorvix.Model
            :param device_name: A name of a device to query.
            :type device_name: str
            :param properties: Optional dict of pairs: (property name, property value)
            :type properties: dict
            :return: Pairs a operation name -> a device name supporting this operation.
            :rtype: dict
        )");
}

// Order matters: path, single Extension, list of Extensions, then the catch-all object overload,
// which accepts anything and so must stay last.
void add_extensions_and_devices(CoreClass& cls) {
    cls.def(
        "add_extension",
        [](qx::Core& self, const std::filesystem::path& library_path) { self.add_extension(library_path); },
        py::arg("library_path"), R"(
            Registers an extension to a Core object.

            :param library_path: Path to library with qx::Extension
            :type library_path: str
        )");
    cls.def(
        "add_extension",
        [](qx::Core& self, const std::shared_ptr<qx::Extension>& extension) { self.add_extension(extension); },
        py::arg("extension"), R"(
            Registers an extension to a Core object.

            :param extension: Extension object.
            :type extension: quorvix.Extension
        )");
    cls.def(
        "add_extension",
        [](qx::Core& self, const std::vector<std::shared_ptr<qx::Extension>>& extensions) {
            self.add_extension(extensions);
        },
        py::arg("extensions"), R"(
            Registers extensions to a Core object.

            :param extensions: List of Extension objects.
            :type extensions: list[quorvix.Extension]
        )");
    // Any other object: a Python operation class, whose extension the Core keeps.
    cls.def(
        "add_extension",
        [](qx::Core& self, const py::object& custom_op) {
            // The class object is wrapped in a PyOpExtension owned by a shared_ptr that the Core
            // keeps.
            self.add_extension(std::make_shared<PyOpExtension>(custom_op));
        },
        py::arg("custom_op"), R"(
            Registers custom Op to a Core object.

            :param custom_op: type of custom Op
            :type custom_op: type[quorvix.Op]
        )");
    // One docstring shared by the method and the read-only property below.
    const char* devices_doc = R"(
            Returns devices available for inference Core objects goes over all registered plugins.

            GIL is released while running this function.

            :returns: A list of devices. The devices are returned as: CPU, GPU.0, GPU.1, NPU...
                If there more than one device of specific type, they are enumerated with .# suffix.
                Such enumerated device can later be used as a device name in all Core methods like:
                compile_model, query_model, set_property and so on.
            :rtype: list[str]
        )";
    cls.def("get_available_devices", &available_devices, devices_doc);
    // Same function as the method above, so the property also releases the GIL while listing
    // devices.
    cls.def_property_readonly("available_devices", &available_devices, devices_doc);
    // Takes the Python object rather than qx::Core so the class name comes from the Python side
    // via py_class_name. Device listing here keeps the GIL held.
    cls.def("__repr__", [](const py::object& self) {
        std::string devices;
        for (const auto& device : self.cast<const qx::Core&>().get_available_devices())
            devices += (devices.empty() ? "" : ", ") + device;
        return "<" + Common::py_class_name(self) + ": available plugins[" + devices + "]>";
    });
}

}  // namespace

// Instances are held by shared_ptr. Each method name is defined in exactly one add_* helper, so
// the helper call order does not affect overload resolution; only the order inside a helper does.
void regclass_Core(py::module m) {
    CoreClass cls(m, "Core",
                  "quorvix.Core class represents Quorvix runtime Core entity. User applications can create several "
                  "Core class instances. In that case the device plugins will still share underlying resources (such "
                  "as OCL context) in per-device singleton.");
    cls.def(py::init([](const py::object& xml_config_file) {
                // The XML path goes through the same conversion as the other path arguments,
                // including the default empty string.
                return std::make_shared<qx::Core>(fs_path_from_py_object(xml_config_file));
            }),
            py::arg("xml_config_file") = py::str(""));
    add_properties(cls);
    add_compile(cls);
    add_contexts_and_versions(cls);
    add_read_and_import(cls);
    add_plugins(cls);
    add_extensions_and_devices(cls);
}
