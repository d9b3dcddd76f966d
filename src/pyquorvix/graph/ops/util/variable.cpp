/*
 * Exposes VariableInfo as a mutable record with a default constructor and three read-write fields,
 * and Variable as a shared object built from one such record.
 */
#include "graph/ops/util/variable.hpp"

#include <memory>

#include "core/common.hpp"
#include "quorvix/op/util/variable.hpp"

void regclass_graph_op_util_Variable(py::module m) {
    using qx::op::util::Variable;
    using qx::op::util::VariableInfo;
    // Both classes share this repr, built from the Python object.
    const auto repr = [](const py::object& self) { return Common::class_name_repr(self); };

    py::class_<VariableInfo> info(m, "VariableInfo");
    info.doc() = "quorvix.op.util.VariableInfo wraps qx::op::util::VariableInfo";
    info.def(py::init<>());
    info.def_readwrite("data_shape", &VariableInfo::data_shape);
    info.def_readwrite("data_type", &VariableInfo::data_type);
    info.def_readwrite("variable_id", &VariableInfo::variable_id);
    info.def("__repr__", repr);

    py::class_<Variable, std::shared_ptr<Variable>> variable(m, "Variable");
    variable.doc() = "quorvix.op.util.Variable wraps qx::op::util::Variable";
    variable.def(py::init<const VariableInfo&>(), py::arg("info"));
    // The info property and get_info both return the result of the core get_info.
    variable.def_property_readonly("info", [](const Variable& self) { return self.get_info(); });
    variable.def("get_info", [](const Variable& self) { return self.get_info(); });
    variable.def("update", &Variable::update, py::arg("variable_info"));
    variable.def("__repr__", repr);
}
