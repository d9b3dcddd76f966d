/*
 * Registers the Python Layout class, which can be built empty or from a layout string. A Layout
 * can be compared with another Layout or with a string, and the string is parsed into a Layout
 * first. It also supports dimension-name lookups and text output.
 */
#include "graph/layout.hpp"

#include <memory>
#include <string>

#include <pybind11/operators.h>

#include "core/common.hpp"
#include "quorvix/core/layout.hpp"

void regclass_graph_Layout(py::module m) {
    using qx::Layout;
    py::class_<Layout, std::shared_ptr<Layout>> layout(m, "Layout");
    layout.doc() = "quorvix.Layout wraps qx::Layout";
    layout.def(py::init<>());
    layout.def(py::init<const std::string&>(), py::arg("layout_str"));

    // A text operand is parsed; text the core cannot parse raises rather than comparing unequal.
    layout.def(py::self == py::self);
    layout.def(
        "__eq__", [](const Layout& self, const std::string& other) { return self == Layout(other); },
        py::is_operator());
    layout.def(py::self != py::self);
    layout.def(
        "__ne__", [](const Layout& self, const std::string& other) { return self != Layout(other); },
        py::is_operator());

    layout.def("scalar", &Layout::scalar);
    layout.def("has_name", &Layout::has_name, py::arg("dimension_name"));
    layout.def("get_index_by_name", &Layout::get_index_by_name, py::arg("dimension_name"));
    layout.def("to_string", &Layout::to_string);
    // __str__ and to_string give the same text, and __repr__ wraps that text with the Python class
    // name.
    layout.def("__str__", &Layout::to_string);
    layout.def_property_readonly("empty", &Layout::empty);
    layout.def("__repr__", [](const py::object& self) {
        return "<" + Common::py_class_name(self) + ": " + self.cast<const Layout&>().to_string() +
               ">";
    });
}
