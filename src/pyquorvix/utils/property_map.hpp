#pragma once
// Property dictionaries as the runtime takes them, and cache encryption callbacks over Python
// callables.

#include <map>
#include <string>

#include <pybind11/pybind11.h>

#include "quorvix/base/any.hpp"
#include "quorvix/runtime/properties.hpp"

namespace py = pybind11;

namespace Common {
namespace utils {

// A properties dict as the runtime takes it, with the property-specific value forms.
qx::AnyMap any_map_from_properties(const std::map<std::string, py::object>& properties);
bool is_handle_property(const std::string& key);

// Cache encryption callbacks calling two Python callables (held GIL-safe) on any thread.
qx::EncryptionCallbacks encryption_callbacks_from_py(const py::object& encrypt,
                                                     const py::object& decrypt);
void* handle_from_py_object(const std::string& key, const py::object& value);

}  // namespace utils
}  // namespace Common
