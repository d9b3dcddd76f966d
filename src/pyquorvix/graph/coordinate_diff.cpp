/*
 * Registers CoordinateDiff, built from a list of ints or another CoordinateDiff; its entries are
 * ptrdiff_t, so negative offsets are accepted. str gives to_string's text, and repr wraps whatever
 * __str__ returns in the class name. def_indexed_sequence adds the sequence methods.
 */
#include "graph/coordinate_diff.hpp"

#include <cstddef>
#include <memory>
#include <vector>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/shape_helpers.hpp"
#include "quorvix/base/coordinate_diff.hpp"

void regclass_graph_CoordinateDiff(py::module m) {
    py::class_<qx::CoordinateDiff, std::shared_ptr<qx::CoordinateDiff>> diff(m, "CoordinateDiff");
    diff.doc() = "quorvix.CoordinateDiff wraps qx::CoordinateDiff";
    diff.def(py::init<const std::vector<std::ptrdiff_t>&>());
    diff.def(py::init<const qx::CoordinateDiff&>());
    diff.def("__str__", &qx::CoordinateDiff::to_string);
    // The text comes through __str__ so that a subclass's own text shows.
    diff.def("__repr__", [](const py::object& self) {
        const auto text = self.attr("__str__")().cast<std::string>();
        return "<" + Common::py_class_name(self) + ": (" + text + ")>";
    });
    Common::shape_helpers::def_indexed_sequence<qx::CoordinateDiff>(diff);
}
