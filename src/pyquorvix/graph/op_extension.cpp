/*
 * Builds operations from a Python Op subclass on demand. The constructor checks that the class is
 * an Op subclass, makes one throwaway instance to read its type information, and keeps an owned
 * copy of it. create_outputs then makes a fresh instance for each request and drives it through a
 * fixed sequence of Python calls.
 */
#include "graph/op_extension.hpp"

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/op.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/except.hpp"
#include "utils/utils.hpp"

PyOpExtension::PyOpExtension(const py::object& dtype)
    : m_dtype(Common::utils::make_gil_safe_object_holder(py::object(dtype))) {
    const py::object op_class = py::type::of<qx::op::Op>();
    if (!py::module_::import("builtins").attr("issubclass")(dtype, op_class).cast<bool>())
        QX_THROW("Unsupported data type : '", std::string(py::str(dtype)), "' is passed as an argument.");
    py::object type_info;
    try {
        // Any exception from the class's constructor or get_type_info is rethrown with the
        // creation message.
        type_info = dtype().attr("get_type_info")();
    } catch (const std::exception& error) {
        QX_THROW("Creation of OpExtension failed: ", error.what());
    }
    m_type_info = Common::owned_type_info(type_info.cast<std::shared_ptr<qx::DiscreteTypeInfo>>());
    QX_ASSERT(m_type_info->name != nullptr && m_type_info->version_id != nullptr,
              "Extension type should have information about operation set and operation type.");
}

PyOpExtension::~PyOpExtension() = default;

qx::OutputVector PyOpExtension::create_outputs(const qx::OutputVector& inputs, qx::AttributeVisitor& visitor) const {
    py::gil_scoped_acquire gil;
    // Order matters: inputs are set first, then attributes are read from the visitor, and only
    // then are types validated and the outputs collected.
    const py::object op = (*m_dtype)();
    op.attr("set_arguments")(py::cast(inputs));
    op.attr("visit_attributes")(py::cast(&visitor, py::return_value_policy::reference));
    op.attr("constructor_validate_and_infer_types")();
    return op.attr("outputs")().cast<qx::OutputVector>();
}

void regclass_graph_OpExtension(py::module m) {
    py::class_<PyOpExtension, std::shared_ptr<PyOpExtension>, qx::Extension> ext(m, "OpExtension");
    ext.doc() = "quorvix.OpExtension provides the base interface for Quorvix extensions.";
    ext.def("__repr__", [](const py::object& self) { return Common::class_name_repr(self); });
    ext.def(py::init([](const py::object& dtype) { return std::make_shared<PyOpExtension>(dtype); }));
}
