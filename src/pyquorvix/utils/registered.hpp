#pragma once
// Tests against the Python classes bound for native types. A type without a bound class in this
// interpreter (its module not imported yet) matches nothing.

#include <typeinfo>

#include <pybind11/pybind11.h>

namespace Common {
namespace utils {

inline PyTypeObject* bound_class_of(const std::type_info& native_type) {
    auto* info = pybind11::detail::get_type_info(native_type);
    return info ? info->type : nullptr;
}

template <class T>
bool is_instance_of(const pybind11::handle& obj) {
    PyTypeObject* bound = bound_class_of(typeid(T));
    if (!bound)
        return false;
    const int result = PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject*>(bound));
    if (result < 0)
        throw pybind11::error_already_set();
    return result == 1;
}

}  // namespace utils
}  // namespace Common
