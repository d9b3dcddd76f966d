#include "graph/discrete_type_info.hpp"

#include <memory>

#include <pybind11/operators.h>

#include "core/common.hpp"

namespace {

// Records that the core builds may lack a text; they show as None, never as a crash.
py::object text_or_none(const char* text) {
    return text ? py::object(py::str(text)) : py::object(py::none());
}

std::string text_or_empty(const char* text) {
    return text ? text : "";
}

}  // namespace

void regclass_graph_DiscreteTypeInfo(py::module m) {
    using Info = qx::DiscreteTypeInfo;
    py::class_<Info, std::shared_ptr<Info>> info(m, "DiscreteTypeInfo");
    info.doc() = "quorvix.DiscreteTypeInfo wraps qx::DiscreteTypeInfo";
    info.def(py::init([](const std::string& name, const std::string& version_id) {
                 return std::shared_ptr<Info>(
                     std::make_shared<DiscreteTypeInfoWrapper>(name, version_id));
             }),
             py::arg("name"), py::arg("version_id"));

    info.def(py::self < py::self);
    info.def(py::self <= py::self);
    info.def(py::self > py::self);
    info.def(py::self >= py::self);
    info.def(py::self == py::self);
    info.def(py::self != py::self);

    info.def_property_readonly("name", [](const Info& self) { return text_or_none(self.name); });
    info.def_property_readonly("version_id",
                               [](const Info& self) { return text_or_none(self.version_id); });
    // Refers to the parent record in place and keeps the child's Python object alive; works
    // whether the child owns its record or only refers to a core record.
    info.def_property_readonly(
        "parent", [](const Info& self) { return self.parent; },
        py::return_value_policy::reference_internal);
    info.def("hash", [](const Info& self) { return self.hash(); });
    info.def("__repr__", [](const py::object& self) {
        const auto& record = self.cast<const Info&>();
        std::string text = "<" + Common::py_class_name(self) + ": " + text_or_empty(record.name) +
                           " " + text_or_empty(record.version_id);
        if (record.parent)
            text += " Parent(" + text_or_empty(record.parent->name) + " v" +
                    text_or_empty(record.parent->version_id) + ")";
        return text + ">";
    });
}
