#pragma once
// The text form shared by the operations that show the partial shape of every output:
// "<" class name ": '" friendly name "' (" shapes joined by ", " ")>".

#include <sstream>
#include <string>

#include <pybind11/pybind11.h>

#include "core/common.hpp"
#include "quorvix/core/node.hpp"

namespace py = pybind11;

// `node` is the object a method was called on, so Python already wraps it: its own class names
// it, a Python subclass included.
inline std::string outputs_repr(const qx::Node& node) {
    const py::object self = py::cast(&node, py::return_value_policy::reference);
    std::ostringstream text;
    text << "<" << Common::py_class_name(self) << ": '" << node.get_friendly_name() << "' (";
    for (size_t i = 0; i < node.get_output_size(); ++i)
        text << (i ? ", " : "") << node.get_output_partial_shape(i);
    text << ")>";
    return text.str();
}
