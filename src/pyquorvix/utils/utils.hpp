#pragma once
// Small helpers used by nearly every binding: paths, model arguments, GIL-safe holders of
// Python objects, the conditional keep-alive call policy and deprecation warnings.

#include <filesystem>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace qx {
struct EncryptionCallbacks;
}

namespace Common {
namespace utils {

// A str, bytes or pathlib.Path as a file-system path; any other object raises qx::Exception.
std::filesystem::path fs_path_from_py_object(const py::object& obj);

// Shared holders of a Python callable or object whose last owner may be any thread: the
// deleter takes the GIL before dropping the reference. The argument is left empty.
std::shared_ptr<py::function> make_gil_safe_function_holder(py::function&& func);
std::shared_ptr<py::object> make_gil_safe_object_holder(py::object&& obj);

// Raises NotImplementedError "This function is not implemented.".
[[noreturn]] void raise_not_implemented();

// Two Python callables as the encryption callbacks of the model cache (encrypt, then decrypt).
// Each is called with the blob as bytes and must return str (taken as UTF-8) or bytes; a
// non-callable raises TypeError.
qx::EncryptionCallbacks encryption_callbacks_from_py(const py::object& first,
                                                     const py::object& second);

}  // namespace utils
}  // namespace Common

// Issues a DeprecationWarning "<function_name> is deprecated[ and will be removed in version
// <version>][. <message>]". An error raised by the warnings filter propagates.
void deprecation_warning(const std::string& function_name,
                         const std::string& version = {},
                         const std::string& message = {},
                         int stacklevel = 2);

// Call policy: when argument `Condition` is exactly True, keep `Patient` alive at least as long
// as `Nurse` (indices as for py::keep_alive: 0 the result, 1 self or the first argument).
template <size_t Nurse, size_t Patient, size_t Condition>
struct conditional_keep_alive {};

namespace pybind11 {
namespace detail {

void conditional_keep_alive_impl(size_t nurse,
                                 size_t patient,
                                 size_t condition,
                                 function_call& call,
                                 handle ret);

template <size_t Nurse, size_t Patient, size_t Condition>
struct process_attribute<conditional_keep_alive<Nurse, Patient, Condition>>
    : public process_attribute_default<conditional_keep_alive<Nurse, Patient, Condition>> {
    static void precall(function_call& call) {
        conditional_keep_alive_impl(Nurse, Patient, Condition, call, handle());
    }
};

}  // namespace detail
}  // namespace pybind11
