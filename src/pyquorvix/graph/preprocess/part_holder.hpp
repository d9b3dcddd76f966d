#pragma once
// The parts of a PrePostProcessor (info objects and step lists) belong to the core
// PrePostProcessor: Python objects hold them without owning them. Every accessor that hands a
// part out makes the part's Python object keep the object it was called on alive, so a part
// keeps its chain of owners, up to the PrePostProcessor, alive for as long as Python uses it.

#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "quorvix/core/layout.hpp"

namespace py = pybind11;

template <class T>
using PartHolder = std::unique_ptr<T, py::nodelete>;

template <class T>
using PartClass = py::class_<T, PartHolder<T>>;

// The return policy of the parts' setters, which return the part itself for chained calls.
inline constexpr auto self_ref = py::return_value_policy::reference;

// The Python object of `part` (the live one, else a new one) holding `owner` alive. The link is
// made once per Python object, so asking again adds nothing.
template <class Part, class Owner>
py::object hand_out_part(Owner& owner, Part& part) {
    const auto* type = py::detail::get_type_info(typeid(Part));
    const bool live = py::detail::find_registered_python_instance(&part, type).ptr() != nullptr;
    py::object result = py::cast(&part, py::return_value_policy::reference);
    if (!live)
        py::detail::keep_alive_impl(result, py::cast(&owner, py::return_value_policy::reference));
    return result;
}

// Two forms of a method taking a layout: a Layout, then a layout text parsed by the core.
template <class T>
void def_layout_method(PartClass<T>& cls,
                       const char* name,
                       T& (T::*method)(const qx::Layout&),
                       const char* arg_name,
                       const char* doc) {
    cls.def(
        name, [method](T& self, const qx::Layout& layout) -> T& { return (self.*method)(layout); },
        py::arg(arg_name), doc, py::return_value_policy::reference);
    cls.def(
        name,
        [method](T& self, const std::string& layout) -> T& { return (self.*method)(qx::Layout(layout)); },
        py::arg(arg_name), doc, py::return_value_policy::reference);
}
