/*
 * Binds v6 Assign under the Python name "assign" with three constructors: a default one, one from
 * a node and an existing Variable, and one from a node and a variable id. The last builds a new
 * Variable whose shape and element type are fully dynamic.
 */
#include "graph/ops/assign.hpp"

#include <memory>

#include "core/common.hpp"
#include "quorvix/op/assign.hpp"

namespace {

using Assign = qx::op::v6::Assign;
using VariablePtr = std::shared_ptr<qx::op::util::Variable>;

// The default output of the node `new_value` must be; None is refused before the core sees it.
qx::Output<qx::Node> new_value_output(const py::object& new_value) {
    // Casting None gives a null shared_ptr, so the check has to happen here.
    const auto node = new_value.cast<std::shared_ptr<qx::Node>>();
    if (!node)
        throw py::type_error("The argument `new_value` must be a node, not None.");
    // Only the node's default output is used, so a multi-output node contributes just that one.
    return node->get_default_output();
}

}  // namespace

// `name` is accepted and not used.
void regclass_graph_op_Assign(py::module m) {
    py::class_<Assign, std::shared_ptr<Assign>, qx::Node> assign(m, "assign");
    assign.doc() = "quorvix.op.assign wraps qx::op::v6::Assign";

    assign.def(py::init<>());
    assign.def(py::init([](const py::object& new_value, const VariablePtr& variable, const std::string&) {
                   if (!variable)
                       throw py::type_error("The argument `variable` must be a Variable, not None.");
                   return std::make_shared<Assign>(new_value_output(new_value), variable);
               }),
               py::arg("new_value"), py::arg("variable"), py::arg("name") = "");
    assign.def(py::init([](const py::object& new_value, const std::string& variable_id, const std::string&) {
                   const qx::Output<qx::Node> value = new_value_output(new_value);
                   // Each call makes its own Variable, so two assigns built with the same id do
                   // not share one object.
                   auto variable = std::make_shared<qx::op::util::Variable>(qx::op::util::VariableInfo{
                       qx::PartialShape::dynamic(qx::Dimension::dynamic()), qx::element::dynamic, variable_id});
                   return std::make_shared<Assign>(value, variable);
               }),
               py::arg("new_value"), py::arg("variable_id"), py::arg("name") = "");
    assign.def("get_variable_id", &Assign::get_variable_id, "Gets variable id.\n\n:return: variable id.\n:rtype: str");
    assign.def("__repr__", [](const Assign& self) { return Common::outputs_repr(self); });
}
