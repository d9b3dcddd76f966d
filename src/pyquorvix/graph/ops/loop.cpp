/*
 * Exposes the core loop operation to Python as loop. It can be built empty, or from trip-count and
 * condition inputs given either as Outputs or as nodes. It adds the special-body-port accessors,
 * while the invariant, sliced, merged, body and description methods come from helpers shared with
 * tensor_iterator.
 */
#include "graph/ops/loop.hpp"

#include "graph/ops/util/sub_graph_defs.hpp"
#include "quorvix/op/loop.hpp"

namespace {

using Loop = qx::op::v5::Loop;
namespace subgraph = Common::subgraph;

// The list must hold exactly two items, read as [current_iteration_input_idx,
// body_condition_output_idx]; for example [0, 1] sets the current-iteration input to 0 and the
// condition output to 1.
void set_special_body_ports(Loop& self, const py::list& ports) {
    if (ports.size() != 2)
        throw py::type_error(
            "Invalid SpecialBodyPorts size, it shall contain two parameters: body_condition_output_idx and "
            "current_iteration_input_idx.");
    Loop::SpecialBodyPorts value;
    value.current_iteration_input_idx = ports[0].cast<int64_t>();
    value.body_condition_output_idx = ports[1].cast<int64_t>();
    self.set_special_body_ports(value);
}

py::list get_special_body_ports(const Loop& self) {
    const auto& ports = self.get_special_body_ports();
    py::list list;
    // Same order as the setter reads, so the list from get_special_body_ports feeds straight back
    // into set_special_body_ports.
    list.append(ports.current_iteration_input_idx);
    list.append(ports.body_condition_output_idx);
    return list;
}

}  // namespace

void regclass_graph_op_Loop(py::module m) {
    py::class_<Loop, std::shared_ptr<Loop>, qx::Node> cls(m, "loop");
    cls.doc() = "quorvix.impl.op.Loop wraps qx::op::v5::Loop";

    cls.def(py::init<>());
    cls.def(py::init<const qx::Output<qx::Node>&, const qx::Output<qx::Node>&>(), py::arg("trip_count"),
            py::arg("execution_condition"));
    // None is refused: the core would get an empty port.
    cls.def(py::init([](const std::shared_ptr<qx::Node>& trip_count, const std::shared_ptr<qx::Node>& condition) {
                // Each node passes subgraph::required under its argument's name and then gives its
                // default output.
                return std::make_shared<Loop>(subgraph::default_output_of(trip_count, "trip_count"),
                                              subgraph::default_output_of(condition, "execution_condition"));
            }),
            py::arg("trip_count"), py::arg("execution_condition"));
    subgraph::def_set_invariant_input(cls);
    cls.def("set_special_body_ports", &set_special_body_ports, py::arg("special_body_ports"));
    cls.def("get_special_body_ports", &get_special_body_ports);
    subgraph::def_set_sliced_and_merged(cls);
    subgraph::def_function_and_descriptions(cls);
}
