#include "graph/ops/parameter.hpp"

#include <memory>
#include <string>

#include "core/common.hpp"
#include "quorvix/core/layout.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/op/parameter.hpp"

namespace {

using Parameter = qx::op::v0::Parameter;

// Any node is accepted, so the text of output 0 is shown for whatever node is passed.
std::string parameter_repr(const qx::Node& node) {
    const py::object self = py::cast(&node, py::return_value_policy::reference);
    const std::string shape = py::str(py::cast(node.get_output_partial_shape(0)));
    return "<" + Common::py_class_name(self) + ": '" + node.get_friendly_name() + "' (" + shape + ", " +
           node.get_element_type().c_type_string() + ")>";
}

}  // namespace

// Setters hand their value to the core and nothing else: no revalidation of the parameter or
// of the nodes that consume it.
void regclass_graph_op_Parameter(py::module m) {
    py::class_<Parameter, std::shared_ptr<Parameter>, qx::Node> parameter(m, "Parameter");
    parameter.doc() = "quorvix.op.Parameter wraps qx::op::v0::Parameter";

    parameter.def("__repr__", &parameter_repr);
    parameter.def(py::init([](const qx::element::Type& type, const qx::Shape& shape) {
        return std::make_shared<Parameter>(type, qx::PartialShape(shape));
    }));
    parameter.def(py::init<const qx::element::Type&, const qx::PartialShape&>());

    parameter.def("get_partial_shape", [](const Parameter& self) { return self.get_partial_shape(); });
    parameter.def("set_partial_shape", &Parameter::set_partial_shape, py::arg("partial_shape"));
    parameter.def("get_element_type", [](const Parameter& self) { return self.get_element_type(); });
    parameter.def("set_element_type", &Parameter::set_element_type, py::arg("element_type"));
    parameter.def("get_layout", &Parameter::get_layout);
    parameter.def("set_layout", &Parameter::set_layout, py::arg("layout"));

    // The stored values themselves: changes through them reach the parameter.
    parameter.def_property(
        "partial_shape", [](Parameter& self) -> qx::PartialShape& { return self.get_partial_shape(); },
        &Parameter::set_partial_shape, py::return_value_policy::reference_internal);
    parameter.def_property(
        "element_type", [](Parameter& self) -> qx::element::Type& { return self.get_element_type(); },
        &Parameter::set_element_type, py::return_value_policy::reference_internal);
    parameter.def_property("layout", &Parameter::get_layout, &Parameter::set_layout);
}
