/*
 * Registers Coordinate as a Python class built from a Shape, a list of sizes or another
 * Coordinate. Its sequence methods come from def_indexed_sequence, and its repr shows only the
 * object's Python class name.
 */
#include "graph/coordinate.hpp"

#include <memory>
#include <vector>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/shape_helpers.hpp"
#include "quorvix/base/coordinate.hpp"

void regclass_graph_Coordinate(py::module m) {
    py::class_<qx::Coordinate, std::shared_ptr<qx::Coordinate>> coordinate(m, "Coordinate");
    coordinate.doc() = "quorvix.Coordinate wraps qx::Coordinate";
    coordinate.def(py::init<const qx::Shape&>());
    coordinate.def(py::init<const std::vector<size_t>&>());
    coordinate.def(py::init<const qx::Coordinate&>());
    Common::shape_helpers::def_indexed_sequence<qx::Coordinate>(coordinate);
    // Shows no entries: a coordinate's class name says enough in logs.
    coordinate.def("__repr__", [](const py::object& self) {
        return "<" + Common::py_class_name(self) + ">";
    });
}
