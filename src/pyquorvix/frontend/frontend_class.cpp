// FrontEnd: turns the Python model argument into the core's held values (a path, a stream over
// an io.BytesIO's buffer that lives only during the call, or the general conversion) and
// forwards to the core front end.
#include "quorvix/frontend/frontend.hpp"

#include <istream>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "frontend/frontend_classes.hpp"
#include "quorvix/core/model.hpp"
#include "utils/shared_stream_buffer.hpp"
#include "utils/utils.hpp"

namespace {

using qx::frontend::FrontEnd;
using qx::frontend::InputModel;

// A pathlib.Path instance, a str or a bytes object counts as a path; pathlib is imported on every
// call, and after the first import Python hands back the module already held in sys.modules.
bool is_path_like(const py::object& value) {
    const auto path_type = py::module_::import("pathlib").attr("Path");
    return py::isinstance(value, path_type) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
}

// The model value of the stream route: a read-only stream over the io.BytesIO's buffer.
std::shared_ptr<InputModel> load_from_bytes_io(const FrontEnd& self, const py::object& bytes_io, bool enable_mmap) {
    // getbuffer() returns a memoryview over the BytesIO's own storage, so no bytes are copied;
    // view_source stays referenced until this function returns, which keeps the exported buffer
    // valid while the core reads it.
    const py::object view_source = bytes_io.attr("getbuffer")();
    // Guards request() below, so an object without the buffer protocol raises TypeError naming its
    // type instead of failing inside pybind11.
    if (!PyObject_CheckBuffer(view_source.ptr()))
        throw py::type_error("Object of type '" + std::string(Py_TYPE(view_source.ptr())->tp_name) +
                             "' is not an instance of 'buffer'");
    // request() supplies a pointer and an element count, and the count is passed on as the byte
    // length, which matches the one-byte items of a BytesIO view.
    const py::buffer_info view = py::reinterpret_borrow<py::buffer>(view_source).request();
    qx::SharedStreamBuffer buffer(static_cast<const char*>(view.ptr), static_cast<size_t>(view.size));
    // The stream and its buffer are locals and are destroyed when this function returns, so the
    // core can read from the stream only during the load call below.
    std::istream stream(&buffer);
    // The cast keeps the argument typed exactly as std::istream*, which is the form the core
    // receives for the stream route.
    return self.load(static_cast<std::istream*>(&stream), enable_mmap);
}

// The route is chosen in a fixed order: a path-like value such as "model.bin" or pathlib.Path("m")
// becomes a filesystem path, an io.BytesIO or a subclass of it becomes a stream, and anything else
// goes through the general conversion; every route passes enable_mmap as the second held value.
std::shared_ptr<InputModel> load(const FrontEnd& self, const py::object& path, bool enable_mmap) {
    if (is_path_like(path))
        return self.load(std::vector<qx::Any>{Common::utils::fs_path_from_py_object(path), enable_mmap});
    if (py::isinstance(path, py::module_::import("io").attr("BytesIO")))
        return load_from_bytes_io(self, path, enable_mmap);
    return self.load(std::vector<qx::Any>{Common::utils::any_from_py_object(path), enable_mmap});
}

// Works like load but has no BytesIO route and no enable_mmap value, so a BytesIO here goes
// through the general conversion and the core receives a one-element vector.
bool supported(const FrontEnd& self, const py::object& model) {
    if (is_path_like(model))
        return self.supported(std::vector<qx::Any>{Common::utils::fs_path_from_py_object(model)});
    return self.supported(std::vector<qx::Any>{Common::utils::any_from_py_object(model)});
}

}  // namespace

void regclass_frontend_FrontEnd(py::module m) {
    using Common::docs::lines;
    // The shared_ptr holder lets FrontEnd objects from the manager and from the constructor below
    // share one C++ front end, dynamic_attr lets Python attach attributes, and module_local keeps
    // this binding private to this extension module.
    py::class_<FrontEnd, std::shared_ptr<FrontEnd>> fe(m, "FrontEnd", py::dynamic_attr(), py::module_local());
    fe.doc() = "quorvix.frontend.FrontEnd wraps qx::frontend::FrontEnd";

    // This is not a copy constructor: FrontEnd(other) returns the same shared pointer, so both
    // Python objects drive one C++ front end, including its added extensions.
    fe.def(py::init([](const std::shared_ptr<FrontEnd>& other) { return other; }), py::arg("other"));
    // Each docstring is a temporary string from lines(), and its c_str() pointer is used within
    // the same full expression, so it stays valid for the whole def call.
    fe.def("load", &load, py::arg("path"), py::arg("enable_mmap") = true,
           lines({"Loads an input model.", "", ":param path: Object describing the model. It can be path to model file.",
                  ":type path: Any",
                  ":param enable_mmap: Use mmap feature to map memory of a model's weights instead of reading directly. Optional. The default value is true.",
                  ":type enable_mmap: boolean", ":return: Loaded input model.",
                  ":rtype: quorvix.frontend.InputModel"}).c_str());
    fe.def("supported", &supported, py::arg("model"),
           lines({"Checks if model type is supported.", "",
                  ":param model: Object describing the model. It can be path to model file.", ":type model: Any",
                  ":return: True if model type is supported, otherwise False.", ":rtype: bool"}).c_str());
    // The two convert overloads are tried in registration order: an InputModel argument selects
    // this one, which returns the new Model, and any other object falls through to the next
    // overload.
    fe.def("convert",
           [](const FrontEnd& self, const std::shared_ptr<InputModel>& model) { return self.convert(model); },
           py::arg("model"),
           lines({"Completely convert and normalize entire function, throws if it is not possible.", "",
                  ":param model: Input model.", ":type model: quorvix.frontend.InputModel",
                  ":return: Fully converted Quorvix Model.", ":rtype: quorvix.Model"}).c_str());
    // Finishes a Model in place; the lambda returns nothing, so Python receives None and must keep
    // its own reference to the model.
    fe.def("convert",
           [](const FrontEnd& self, const py::object& model) {
               self.convert(Common::utils::model_from_py_object(model));
           },
           py::arg("model"),
           lines({"Completely convert the remaining, not converted part of a function.", "",
                  ":param model: Partially converted Quorvix model.", ":type model: quorvix.Model"}).c_str());
    fe.def("convert_partially", &FrontEnd::convert_partially, py::arg("model"),
           lines({"Convert only those parts of the model that can be converted leaving others as-is.",
                  "Converted parts are not normalized by additional transformations; normalize function or",
                  "another form of convert function should be called to finalize the conversion process.", "",
                  ":param model : Input model.", ":type model: quorvix.frontend.InputModel",
                  ":return: Partially converted Quorvix Model.", ":rtype: quorvix.Model"}).c_str());
    fe.def("decode", &FrontEnd::decode, py::arg("model"),
           lines({"Convert operations with one-to-one mapping with decoding nodes.",
                  "Each decoding node is an Meshtra node representing a single FW operation node with",
                  "all attributes represented in FW-independent way.", "", ":param model : Input model.",
                  ":type model: quorvix.frontend.InputModel", ":return: Quorvix Model after decoding.",
                  ":rtype: quorvix.Model"}).c_str());
    // Like the second convert, normalize works on the given Model in place and returns None to
    // Python.
    fe.def("normalize",
           [](const FrontEnd& self, const py::object& model) {
               self.normalize(Common::utils::model_from_py_object(model));
           },
           py::arg("model"),
           lines({"Runs normalization passes on function that was loaded with partial conversion.", "",
                  ":param model : Partially converted Quorvix model.", ":type model: quorvix.Model"}).c_str());
    fe.def("get_name", &FrontEnd::get_name,
           lines({"Gets name of this FrontEnd. Can be used by clients",
                  "if frontend is selected automatically by FrontEndManager::load_by_model.", "",
                  ":return: Current frontend name. Returns empty string if not implemented.", ":rtype: str"}).c_str());
    // The three add_extension overloads are tried in order: a single Extension, then a list of
    // Extensions, then any other object taken as a library path; none of them declares a py::arg,
    // so callers must pass the argument positionally.
    fe.def("add_extension",
           [](FrontEnd& self, const std::shared_ptr<qx::Extension>& extension) { self.add_extension(extension); },
           lines({"Add extension defined by an object inheriting from Extension",
                  "used in order to extend capabilities of Frontend.", "",
                  ":param extension: Provided extension object.", ":type extension: Extension"}).c_str());
    fe.def("add_extension",
           [](FrontEnd& self, const std::vector<std::shared_ptr<qx::Extension>>& extensions) {
               self.add_extension(extensions);
           },
           lines({"Add extensions defined by objects inheriting from Extension",
                  "used in order to extend capabilities of Frontend.", "",
                  ":param extension: Provided extension objects.", ":type extension: list[Extension]"}).c_str());
    fe.def("add_extension",
           [](FrontEnd& self, const py::object& extension_path) {
               self.add_extension(Common::utils::fs_path_from_py_object(extension_path));
           },
           lines({"Add extension defined in external library indicated by a extension_path",
                  "used in order to extend capabilities of Frontend.", "",
                  ":param extension_path: A path to extension.", ":type extension_path: str, Path"}).c_str());
    // A name n gives "<FrontEnd 'n'>", and an empty name from get_name gives "<FrontEnd ''>".
    fe.def("__repr__", [](const FrontEnd& self) { return "<FrontEnd '" + self.get_name() + "'>"; });
}
