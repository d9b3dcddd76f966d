/*
 * Registers qx::Extension as the Python class Extension, held by shared_ptr, with a default
 * constructor and a repr built from the Python class name.
 */
#include "core/extension_class.hpp"

#include "core/common.hpp"
#include "quorvix/core/extension.hpp"

void regclass_Extension(py::module m) {
    py::class_<qx::Extension, std::shared_ptr<qx::Extension>> cls(
        m, "Extension", "quorvix.Extension provides the base interface for Quorvix extensions.");
    cls.def("__repr__", [](const py::object& self) { return Common::class_name_repr(self); });
    cls.def(py::init<>());
}
