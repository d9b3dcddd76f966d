#pragma once
// Functions that name one runtime property: called without arguments they give the key text;
// a writable property called with a value gives the (key, QXAny) pair that set_property takes.
// The pair's value holds exactly the property's value type, so the device never has to guess.

#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "quorvix/base/any.hpp"
#include "quorvix/runtime/properties.hpp"

namespace py = pybind11;

namespace Common {

// name() -> key. The key is a string literal of the core library, so capturing the pointer is
// safe for the life of the process.
inline void bind_property_key(py::module_& m, const char* key, const char* python_name) {
    m.def(python_name, [key]() { return std::string(key); });
}

template <class T, qx::PropertyMutability M>
void bind_property_ro(py::module_& m, const qx::Property<T, M>& property, const char* python_name) {
    bind_property_key(m, property.name(), python_name);
}

// name() -> key, then name(value: T) -> (key, QXAny(value)).
template <class T, qx::PropertyMutability M>
void bind_property_rw(py::module_& m, const qx::Property<T, M>& property, const char* python_name) {
    static_assert(M == qx::PropertyMutability::RW);
    bind_property_key(m, property.name(), python_name);
    m.def(python_name, [property](const T& value) -> std::pair<std::string, qx::Any> {
        return property(value);
    });
}

}  // namespace Common
