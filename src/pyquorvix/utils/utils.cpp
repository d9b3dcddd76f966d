#include "utils/utils.hpp"

#include <pybind11/stl/filesystem.h>

#include "quorvix/core/except.hpp"

namespace Common {
namespace utils {

std::filesystem::path fs_path_from_py_object(const py::object& obj) {
    const auto path_class = py::module_::import("pathlib").attr("Path");
    if (!py::isinstance(obj, path_class) && !py::isinstance<py::str>(obj) &&
        !py::isinstance<py::bytes>(obj)) {
        QX_THROW("Path: '",
                 std::string(py::str(obj)),
                 "'",
                 " does not exist. Please provide valid model's path either as a string, bytes or "
                 "pathlib.Path. Examples:\n(1) '/home/user/models/model.onnx'\n(2) "
                 "Path('/home/user/models/model/model.onnx')");
    }
    return obj.cast<std::filesystem::path>();
}

bool python_is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

namespace {
// Owns one Python reference; the deleter may run on any thread.
template <typename Handle>
std::shared_ptr<Handle> make_gil_safe_holder(Handle&& handle) {
    auto* heap_handle = new Handle(std::move(handle));
    return std::shared_ptr<Handle>(heap_handle, [](Handle* h) {
        if (python_is_finalizing())
            return;  // the interpreter releases its objects itself
        py::gil_scoped_acquire gil;
        delete h;
    });
}
}  // namespace

std::shared_ptr<py::function> make_gil_safe_function_holder(py::function&& func) {
    return make_gil_safe_holder(std::move(func));
}

std::shared_ptr<py::object> make_gil_safe_object_holder(py::object&& obj) {
    return make_gil_safe_holder(std::move(obj));
}

void raise_not_implemented() {
    PyErr_SetString(PyExc_NotImplementedError, "This function is not implemented.");
    throw py::error_already_set();
}

}  // namespace utils
}  // namespace Common

void deprecation_warning(const std::string& function_name,
                         const std::string& version,
                         const std::string& message,
                         int stacklevel) {
    std::string text = function_name + " is deprecated";
    if (!version.empty())
        text += " and will be removed in version " + version;
    if (!message.empty())
        text += ". " + message;
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text.c_str(), stacklevel) != 0)
        throw py::error_already_set();
}

namespace pybind11 {
namespace detail {

namespace {
// Argument `n` of the call as for keep_alive: 0 the result, 1 self/first argument.
handle call_argument(size_t n, function_call& call, handle ret) {
    if (n == 0)
        return ret;
    if (n == 1 && call.init_self)
        return call.init_self;
    if (n <= call.args.size())
        return call.args[n - 1];
    return handle();
}
}  // namespace

void conditional_keep_alive_impl(size_t nurse,
                                 size_t patient,
                                 size_t condition,
                                 function_call& call,
                                 handle ret) {
    handle flag = call_argument(condition, call, ret);
    if (!flag || !PyBool_Check(flag.ptr()) || Py_TYPE(flag.ptr()) != &PyBool_Type)
        pybind11_fail("Could not activate conditional_keep_alive!");
    if (flag.ptr() != Py_True)
        return;
    handle nurse_handle = call_argument(nurse, call, ret);
    handle patient_handle = call_argument(patient, call, ret);
    if (!nurse_handle || !patient_handle)
        pybind11_fail("Could not activate keep_alive!");
    keep_alive_impl(nurse_handle, patient_handle);
}

}  // namespace detail
}  // namespace pybind11
