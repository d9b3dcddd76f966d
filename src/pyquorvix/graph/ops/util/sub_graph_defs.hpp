/*
 * Three templates each add a group of methods to a pybind11 class of a sub-graph operation.
 * Class::type names the wrapped core operation, so the same code serves any class whose core type
 * has these members. Setters pass their body parameters through required, so None becomes a
 * TypeError before the core is called. Bodies and descriptions cross between Python and the core
 * through the converters and wrappers of multi_subgraph.hpp.
 */
#pragma once
// The members loop and tensor_iterator share, defined on either class in the order each
// registers them.

#include <memory>

#include "core/common.hpp"
#include "graph/ops/util/multi_subgraph.hpp"
#include "quorvix/op/util/sub_graph_base.hpp"
#include "utils/utils.hpp"

namespace Common {
namespace subgraph {

using ParameterPtr = std::shared_ptr<qx::op::v0::Parameter>;

// The iteration argument of get_iter_value defaults to -1, which is handed to the core as it is;
// the other methods are the core members bound directly.
template <class Class>
void def_set_invariant_input(Class& cls) {
    using Op = typename Class::type;
    cls.def(
        "set_invariant_input",
        [](Op& self, const ParameterPtr& body_parameter, const qx::Output<qx::Node>& value) {
            self.set_invariant_input(required(body_parameter, "body_parameter"), value);
        },
        py::arg("body_parameter"), py::arg("value"));
    cls.def("get_iter_value", &Op::get_iter_value, py::arg("body_value"), py::arg("iteration") = -1);
    cls.def("get_num_iterations", &Op::get_num_iterations);
    cls.def("get_concatenated_slices", &Op::get_concatenated_slices, py::arg("value"), py::arg("start"),
            py::arg("stride"), py::arg("part_size"), py::arg("end"), py::arg("axis"));
}

template <class Class>
void def_set_sliced_and_merged(Class& cls) {
    using Op = typename Class::type;
    cls.def(
        "set_sliced_input",
        [](Op& self, const ParameterPtr& parameter, const qx::Output<qx::Node>& value, int64_t start, int64_t stride,
           int64_t part_size, int64_t end, int64_t axis) {
            // Only the parameter is tested for None; start, stride, part_size, end and axis reach
            // the core unchecked.
            self.set_sliced_input(required(parameter, "parameter"), value, start, stride, part_size, end, axis);
        },
        py::arg("parameter"), py::arg("value"), py::arg("start"), py::arg("stride"), py::arg("part_size"),
        py::arg("end"), py::arg("axis"));
    cls.def(
        "set_merged_input",
        [](Op& self, const ParameterPtr& body_parameter, const qx::Output<qx::Node>& initial_value,
           const qx::Output<qx::Node>& successive_value) {
            self.set_merged_input(required(body_parameter, "body_parameter"), initial_value, successive_value);
        },
        py::arg("body_parameter"), py::arg("initial_value"), py::arg("successive_value"));
}

template <class Class>
void def_function_and_descriptions(Class& cls) {
    using Op = typename Class::type;
    // A missing body still gives a Python object, since wrap_body makes a Model from None.
    cls.def("get_function", [](const Op& self) { return wrap_body(self.get_function()); });
    cls.def(
        "set_function",
        [](Op& self, const py::object& func) { self.set_function(Common::utils::model_from_py_object(func)); },
        py::arg("func"));
    cls.def("get_output_descriptions",
            [](const Op& self) { return output_descriptions_to_list(self.get_output_descriptions()); });
    cls.def("get_input_descriptions",
            [](const Op& self) { return input_descriptions_to_list(self.get_input_descriptions()); });
    // Descriptions are always set for body index 0. Conversion runs before the setter, so a list
    // item of another class raises TypeError while the op is still unchanged.
    cls.def(
        "set_input_descriptions",
        [](Op& self, const py::list& inputs) { self.set_input_descriptions(0, convert_input_descriptions(inputs)); },
        py::arg("inputs"));
    cls.def(
        "set_output_descriptions",
        [](Op& self, const py::list& outputs) {
            self.set_output_descriptions(0, convert_output_descriptions(outputs));
        },
        py::arg("outputs"));
    // The repr is built from the op's outputs.
    cls.def("__repr__", [](const Op& self) { return Common::outputs_repr(self); });
}

}  // namespace subgraph
}  // namespace Common
