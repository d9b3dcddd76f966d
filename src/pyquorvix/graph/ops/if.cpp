/*
 * Exposes the core two-branch conditional operation to Python as if_op, a Node subclass held by
 * shared pointer. It can be built empty, from a condition Output, or from a condition node whose
 * output 0 is used. The then and else bodies are then attached as models, and inputs and results
 * are tied to branch parameters through set_input and set_output, or by sub-graph index through
 * the description setters. Getters hand bodies back wrapped in the package-level Model class, and
 * description lists pass through the multi-subgraph converters, which accept only the concrete
 * description classes.
 */
#include "graph/ops/if.hpp"

#include <memory>

#include "core/common.hpp"
#include "graph/ops/util/multi_subgraph.hpp"
#include "quorvix/op/if.hpp"
#include "utils/utils.hpp"

namespace {

using If = qx::op::v8::If;
namespace subgraph = Common::subgraph;

// Text for the :type: field of the input-description docstrings; it names exactly the three
// classes the input converter accepts.
constexpr const char* input_list_type = R"(list[Union[quorvix.op.util.MergedInputDescription,
                                     quorvix.op.util.InvariantInputDescription,
                                     quorvix.op.util.SliceInputDescription]])";
// Same for outputs: the two classes the output converter accepts.
constexpr const char* output_list_type = R"(list[Union[quorvix.op.util.BodyOutputDescription,
                                     quorvix.op.util.ConcatOutputDescription]])";

// "\n" + lines indented by twelve blanks + "\n" and eight blanks.
std::string doc(const std::string& text) {
    // Example: doc("a") gives "\na\n        ", so the text starts on a fresh line and ends on a
    // line of eight blanks.
    return "\n" + text + "\n        ";
}

// Any node gives its output 0 as the condition: a condition is never dropped.
std::shared_ptr<If> make_if_from_condition(const std::shared_ptr<qx::Node>& node) {
    // The node first passes through subgraph::required under the name execution_condition, and
    // only output 0 is taken, whatever other outputs the node has.
    return std::make_shared<If>(subgraph::required(node, "execution_condition")->output(0));
}

}  // namespace

// Registers class if_op in module m with Node as its Python base, so an if_op can be passed
// wherever these bindings take a Node.
void regclass_graph_op_If(py::module m) {
    py::class_<If, std::shared_ptr<If>, qx::Node> cls(m, "if_op");
    cls.doc() = "quorvix.impl.op.If wraps qx::op::v8::If";

    // An empty operation: its bodies, inputs and outputs must be supplied afterwards through the
    // setters below.
    cls.def(py::init<>());
    // Registered before the node overload, so pybind11, which tries overloads in registration
    // order, matches an Output argument here first.
    cls.def(py::init<const qx::Output<qx::Node>&>(), py::arg("execution_condition"),
            doc(R"(            Constructs If with condition.

            :param execution_condition: condition node.
            :type execution_condition: quorvix.Output

            :return: If operation.
            :rtype: quorvix.impl.op.If)")
                .c_str());
    // Takes a whole node instead of an Output; make_if_from_condition decides which port becomes
    // the condition.
    cls.def(py::init(&make_if_from_condition), py::arg("execution_condition"),
            doc(R"(            Constructs If with condition.

            :param execution_condition: condition node.
            :type execution_condition: quorvix.Node

            :return: If operation.
            :rtype: quorvix.impl.op.If)")
                .c_str());
    // The core body is handed to subgraph::wrap_body, so Python gets an instance of the package's
    // Model class rather than the bare core model.
    cls.def(
        "get_then_body", [](const If& self) { return subgraph::wrap_body(self.get_then_body()); },
        doc(R"(            Gets then_body as Model object.

            :return: then_body as Model object.
            :rtype: quorvix.Model)")
            .c_str());
    cls.def(
        "get_else_body", [](const If& self) { return subgraph::wrap_body(self.get_else_body()); },
        doc(R"(            Gets else_body as Model object.

            :return: else_body as Model object.
            :rtype: quorvix.Model)")
            .c_str());
    // The Python object is turned into a core model by model_from_py_object before the core setter
    // runs; set_else_body and set_function use the same conversion.
    cls.def(
        "set_then_body",
        [](If& self, const py::object& body) { self.set_then_body(Common::utils::model_from_py_object(body)); },
        py::arg("body"),
        doc(R"(            Sets new Model object as new then_body.

            :param body: new then_body.
            :type body: quorvix.Model

            :rtype: None)")
            .c_str());
    cls.def(
        "set_else_body",
        [](If& self, const py::object& body) { self.set_else_body(Common::utils::model_from_py_object(body)); },
        py::arg("body"),
        doc(R"(            Sets new Model object as new else_body.

            :param body: new else_body.
            :type body: quorvix.Model

            :rtype: None)")
            .c_str());
    // Bound straight to the core method: pybind11 converts the arguments and passes them on with
    // no check in this layer.
    cls.def("set_input", &If::set_input, py::arg("value"), py::arg("then_parameter"), py::arg("else_parameter"),
            doc(R"(            Sets new input to the operation associated with parameters of each sub-graphs.

            :param value: input to operation.
            :type value: quorvix.Output

            :param then_parameter: parameter for then_body or nullptr.
            :type then_parameter: quorvix.Node

            :param else_parameter: parameter for else_body or nullptr.
            :type else_parameter: quorvix.Node

            :rtype: None)")
                .c_str());
    // Unlike set_input, both results pass through subgraph::required, each under its own argument
    // name, before the core builds the new output.
    cls.def(
        "set_output",
        [](If& self, const std::shared_ptr<qx::op::v0::Result>& then_result,
           const std::shared_ptr<qx::op::v0::Result>& else_result) {
            return self.set_output(subgraph::required(then_result, "then_result"),
                                   subgraph::required(else_result, "else_result"));
        },
        py::arg("then_result"), py::arg("else_result"),
            doc(R"(            Sets new output from the operation associated with results of each sub-graphs.

            :param then_result: result from then_body.
            :type then_result: op.Result

            :param else_result: result from else_body.
            :type else_result: op.Result

            :return: output from operation.
            :rtype: quorvix.Output)")
                .c_str());
    // The int index goes to the core unchanged; the returned sub-graph is wrapped the same way as
    // in get_then_body.
    cls.def(
        "get_function", [](const If& self, int index) { return subgraph::wrap_body(self.get_function(index)); },
        py::arg("index"),
        doc(R"(            Gets internal sub-graph by index in MultiSubGraphOp.

            :param index: sub-graph's index in op.
            :type index: int

            :return: Model with sub-graph.
            :rtype: quorvix.Model)")
            .c_str());
    cls.def(
        "set_function",
        [](If& self, int index, const py::object& func) {
            self.set_function(index, Common::utils::model_from_py_object(func));
        },
        py::arg("index"), py::arg("func"),
        doc(R"(            Adds sub-graph to MultiSubGraphOp.

            :param index: index of new sub-graph.
            :type index: int

            :param func: func new sub_graph as Model.
            :type func: quorvix.Model

            :rtype: None)")
            .c_str());
    // The Python list is converted first, so a single entry of an unsupported class raises
    // TypeError and nothing reaches the core for that call.
    cls.def(
        "set_input_descriptions",
        [](If& self, int index, const py::list& inputs) {
            self.set_input_descriptions(index, subgraph::convert_input_descriptions(inputs));
        },
        py::arg("index"), py::arg("inputs"),
        doc(std::string(R"(            Sets list with connections between operation inputs and internal sub-graph parameters.

            :param index: index of internal sub-graph.
            :type index: int

            :param inputs: list of input descriptions.
            :type inputs: )") + input_list_type + R"(

            :rtype: None)")
            .c_str());
    cls.def(
        "set_output_descriptions",
        [](If& self, int index, const py::list& outputs) {
            self.set_output_descriptions(index, subgraph::convert_output_descriptions(outputs));
        },
        py::arg("index"), py::arg("outputs"),
        doc(std::string(R"(            Sets list with connections between operation outputs and internal sub-graph parameters.

            :param index: index of internal sub-graph.
            :type index: int

            :param outputs: list of output descriptions.
            :type outputs: )") + output_list_type + R"(

            :rtype: None)")
            .c_str());
    // Each core description is cast back to Python one by one, keeping the core's order.
    cls.def(
        "get_output_descriptions",
        [](const If& self, int index) { return subgraph::output_descriptions_to_list(self.get_output_descriptions(index)); },
        py::arg("index"),
        doc(std::string(R"(            Gets list with connections between operation outputs and internal sub-graph parameters.

            :param index: index of internal sub-graph.
            :type index: int

            :return: list of output descriptions.
            :rtype: )") + output_list_type)
            .c_str());
    cls.def(
        "get_input_descriptions",
        [](const If& self, int index) { return subgraph::input_descriptions_to_list(self.get_input_descriptions(index)); },
        py::arg("index"),
        doc(std::string(R"(            Gets list with connections between operation inputs and internal sub-graph parameters.

            :param index: index of internal sub-graph.
            :type index: int

            :return: list of input descriptions.
            :rtype: )") + input_list_type)
            .c_str());
    // The text form comes from Common::outputs_repr applied to this operation.
    cls.def("__repr__", [](const If& self) { return Common::outputs_repr(self); });
}
