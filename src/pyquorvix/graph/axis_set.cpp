#include "graph/axis_set.hpp"

#include <memory>
#include <set>
#include <vector>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "quorvix/base/axis_set.hpp"

void regclass_graph_AxisSet(py::module m) {
    py::class_<qx::AxisSet, std::shared_ptr<qx::AxisSet>> axis_set(m, "AxisSet");
    axis_set.doc() = "quorvix.AxisSet wraps qx::AxisSet";
    // The set overload comes first so that sets (and, when converting, other abc.Set objects)
    // are taken as sets; lists and tuples reach the sequence overload.
    axis_set.def(py::init<const std::set<size_t>&>(), py::arg("axes"));
    axis_set.def(py::init<const std::vector<size_t>&>(), py::arg("axes"));
    axis_set.def(py::init<const qx::AxisSet&>(), py::arg("axes"));
    axis_set.def("__len__", [](const qx::AxisSet& self) { return self.size(); });
    axis_set.def(
        "__iter__",
        [](const qx::AxisSet& self) { return py::make_iterator(self.begin(), self.end()); },
        py::keep_alive<0, 1>());
    axis_set.def("__repr__", [](const py::object& self) {
        const auto& axes = self.cast<const qx::AxisSet&>();
        return "<" + Common::py_class_name(self) + " {" + axes.to_string() + "}>";
    });
}
