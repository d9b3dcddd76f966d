/*
 * Exposes the core state-reading operation as read_value. It can be built empty, from a Variable
 * alone, or from an initial value plus a Variable. A None variable is refused before the core sees
 * it.
 */
#include "graph/ops/read_value.hpp"

#include <memory>

#include "core/common.hpp"
#include "quorvix/op/read_value.hpp"

namespace {

using ReadValue = qx::op::v6::ReadValue;
using VariablePtr = std::shared_ptr<qx::op::util::Variable>;

const VariablePtr& checked(const VariablePtr& variable) {
    // Returns the same reference it received, so the caller passes the variable on unchanged.
    if (!variable)
        throw py::type_error("The argument `variable` must be a Variable, not None.");
    return variable;
}

}  // namespace

void regclass_graph_op_ReadValue(py::module m) {
    py::class_<ReadValue, std::shared_ptr<ReadValue>, qx::Node> read_value(m, "read_value");
    read_value.doc() = "quorvix.op.read_value wraps qx::op::v6::ReadValue";

    read_value.def(py::init<>());
    read_value.def(py::init([](const py::object& new_value, const VariablePtr& variable) {
                       qx::Output<qx::Node> value;
                       // A Node is checked first and gives its default output; an Output is taken
                       // as is; any other object raises TypeError.
                       if (py::isinstance<qx::Node>(new_value))
                           value = new_value.cast<std::shared_ptr<qx::Node>>()->get_default_output();
                       else if (py::isinstance<qx::Output<qx::Node>>(new_value))
                           value = new_value.cast<qx::Output<qx::Node>>();
                       else
                           throw py::type_error("Wrong type");
                       return std::make_shared<ReadValue>(value, checked(variable));
                   }),
                   py::arg("new_value"), py::arg("variable"));
    // The variable-only form, with the same None check.
    read_value.def(py::init([](const VariablePtr& variable) { return std::make_shared<ReadValue>(checked(variable)); }),
                   py::arg("variable"));
    read_value.def("get_variable_id", &ReadValue::get_variable_id,
                   "Gets variable id.\n\n:return: variable id.\n:rtype: str");
    read_value.def("__repr__", [](const ReadValue& self) { return Common::outputs_repr(self); });
}
