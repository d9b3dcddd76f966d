/*
 * Registers AxisVector as a Python class built from a list of sizes or another AxisVector.
 * def_indexed_sequence adds the sequence methods. The repr prints the object's Python class name,
 * so a subclass shows its own, followed by the axes from to_string.
 */
#include "graph/axis_vector.hpp"

#include <memory>
#include <vector>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/shape_helpers.hpp"
#include "quorvix/base/axis_vector.hpp"

void regclass_graph_AxisVector(py::module m) {
    py::class_<qx::AxisVector, std::shared_ptr<qx::AxisVector>> axis_vector(m, "AxisVector");
    axis_vector.doc() = "quorvix.AxisVector wraps qx::AxisVector";
    axis_vector.def(py::init<const std::vector<size_t>&>(), py::arg("axes"));
    axis_vector.def(py::init<const qx::AxisVector&>(), py::arg("axes"));
    Common::shape_helpers::def_indexed_sequence<qx::AxisVector>(axis_vector);
    axis_vector.def("__repr__", [](const py::object& self) {
        const auto& axes = self.cast<const qx::AxisVector&>();
        return "<" + Common::py_class_name(self) + " {" + axes.to_string() + "}>";
    });
}
