// Model: the Python class over qx::Model. Every member runs with the GIL held except reshape,
// which releases it around the core call once every Python argument has been read.

#include "graph/model.hpp"

#include <algorithm>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/rt_map.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/assign.hpp"
#include "quorvix/base/tensor.hpp"
#include "utils/utils.hpp"

namespace {

using ModelPtr = std::shared_ptr<qx::Model>;
using NodePtr = std::shared_ptr<qx::Node>;
using ResultPtr = std::shared_ptr<qx::op::v0::Result>;
using VariablePtr = std::shared_ptr<qx::op::util::Variable>;
using qx::NodeVector;
using qx::OutputVector;
using qx::ParameterVector;
using qx::ResultVector;
using qx::SinkVector;
using qx::VariableVector;
using ConstOutput = qx::Output<const qx::Node>;
using Common::utils::is_instance_of;

// --- construction --------------------------------------------------------------------------------

template <class... Args>
ModelPtr make_auto_named_model(const Args&... args) {
    // Every constructor below builds its model here, so each new model goes through the same
    // naming step before Python sees it: set_tensors_names runs on the finished model with the
    // AutoTag marker and two empty arguments.
    auto model = std::make_shared<qx::Model>(args...);
    qx::util::set_tensors_names(qx::AutoTag{}, *model, {}, {});
    return model;
}

// Converts the sinks argument of the node-list constructors into Sink pointers in the same order;
// a null entry or a node that is not a Sink fails through QX_ASSERT, reported by index or by name.
SinkVector sink_vector_from_nodes(const NodeVector& nodes) {
    SinkVector sinks;
    for (size_t i = 0; i < nodes.size(); ++i) {
        auto sink = std::dynamic_pointer_cast<qx::op::Sink>(nodes[i]);
        // A null entry also fails the cast, so it is reported here by its index, ahead of the next
        // check, which reads the node's name.
        if (!nodes[i])
            QX_ASSERT(sink != nullptr, "The sink at index ", i, " is None.");
        QX_ASSERT(sink != nullptr, "Node ", nodes[i]->get_name(), " is not instance of Sink");
        sinks.push_back(std::move(sink));
    }
    return sinks;
}

// Port lists name a sink through one of its outputs, and only the owning node is kept. Two ports
// of one node therefore add that node twice, and the node checks above apply unchanged.
SinkVector sink_vector_from_ports(const OutputVector& ports) {
    NodeVector nodes;
    for (const auto& port : ports)
        nodes.push_back(port.get_node_shared_ptr());
    return sink_vector_from_nodes(nodes);
}

// Result nodes given as plain Nodes are checked for null by position, then turned by
// qx::as_output_vector into the OutputVector that the Model constructor takes.
OutputVector outputs_of_nodes(const NodeVector& nodes) {
    for (size_t i = 0; i < nodes.size(); ++i)
        QX_ASSERT(nodes[i], "The result at index ", i, " is None.");
    return qx::as_output_vector(nodes);
}

// An Assign whose variable shares its id with another variable object of the model takes that
// variable; its own is removed from the model. A variable already given up by an earlier Assign
// is no candidate, so two Assigns with distinct variables of one id end up sharing one that the
// model keeps.
void reconcile_assign_variables(const ModelPtr& model, const SinkVector& sinks) {
    // Holds the own variables given up so far; the same list drives the removals after the loop.
    VariableVector replaced;
    const auto is_replaced = [&replaced](const VariablePtr& variable) {
        return std::find(replaced.begin(), replaced.end(), variable) != replaced.end();
    };
    for (const auto& sink : sinks) {
        const auto assign = std::dynamic_pointer_cast<qx::op::v6::Assign>(sink);
        const VariablePtr own = assign ? assign->get_variable() : nullptr;
        // Sinks that are not Assign, and Assigns without a variable, are left untouched.
        if (!own)
            continue;
        // Trace: Assigns A and B hold v1 and v2, both with id 'x', and the model lists v1 then v2.
        // A skips v1 as its own, takes v2 and marks v1 replaced. B skips v1 as replaced and v2 as
        // its own, so it keeps v2. Both end on v2, and v1 is removed.
        for (const auto& variable : model->get_variables()) {
            if (variable->get_info().variable_id == own->get_info().variable_id && variable != own &&
                !is_replaced(variable)) {
                replaced.push_back(own);
                assign->set_variable(variable);
                break;
            }
        }
    }
    // Removal waits until every sink has been handled, so the model's variable list does not
    // change while the loops above read it.
    for (const auto& variable : replaced)
        model->remove_variable(variable);
}

// Used only by the constructors that take sinks without explicit variables. The model is changed
// in place and the same pointer is returned, so the factory can hand it straight to pybind11.
ModelPtr model_with_sinks(const ModelPtr& model, const SinkVector& sinks) {
    reconcile_assign_variables(model, sinks);
    return model;
}

// Constructor doc strings: the common head, the parameters, the name.
std::string model_doc(const std::string& parameters) {
    // Example: model_doc(results_param_doc + parameters_param_doc) gives the shared head line,
    // then the results and parameters entries, then the name entry, in the order the constructor
    // takes its arguments.
    return "\n    Create user-defined Model which is a representation of a model.\n" + parameters +
           "\n    :param name: String to set as model's friendly name.\n    :type name: str\n";
}

// Each entry starts with a newline, so the entries can be concatenated one after another into the
// constructor docstrings.
const std::string results_param_doc = R"(
    :param results: List of results.
    :type results: list[quorvix.op.Result])";
const std::string result_nodes_param_doc = R"(
    :param results: List of Nodes to be used as results.
    :type results: list[quorvix.Node])";
const std::string result_ports_param_doc = R"(
    :param results: List of outputs.
    :type results: list[quorvix.Output])";
const std::string result_node_param_doc = R"(
    :param result: Node to be used as result.
    :type result: quorvix.Node)";
const std::string sink_nodes_param_doc = R"(
    :param sinks: list of Nodes to be used as Sinks (e.g. Assign ops).
    :type sinks: list[quorvix.Node])";
const std::string sink_ports_param_doc = R"(
    :param sinks: list of Output sink node handles.
    :type sinks: list[quorvix.Output])";
const std::string parameters_param_doc = R"(
    :param parameters: List of parameters.
    :type parameters: list[quorvix.op.Parameter])";
const std::string variables_param_doc = R"(
    :param variables: List of variables.
    :type variables: list[quorvix.op.util.Variable])";

// Overloads are tried in registration order, so among forms with the same argument count the
// earlier one wins whenever the arguments convert. For example, a positional call whose second and
// third lists both convert, such as two empty lists, reaches a (results, sinks, parameters) form
// before any (results, parameters, variables) form.
void add_constructors(py::class_<qx::Model, ModelPtr>& model) {
    using namespace pybind11::literals;
    // Returns the existing shared pointer, so the new Python object wraps the same qx::Model as
    // other rather than a copy; both report one _get_raw_address. Use clone for a separate model.
    model.def(py::init([](const ModelPtr& other) { return other; }), "other"_a);
    model.def(py::init([](const ResultVector& results, const NodeVector& sinks, const ParameterVector& parameters,
                          const std::string& name) {
                  // Sinks are converted before the model is built, so a bad sink raises first. The
                  // same Sink list then serves both to build the model and to reconcile the Assign
                  // variables.
                  const auto sink_vector = sink_vector_from_nodes(sinks);
                  return model_with_sinks(make_auto_named_model(results, sink_vector, parameters, name), sink_vector);
              }),
              "results"_a, "sinks"_a, "parameters"_a, "name"_a = "",
              model_doc(results_param_doc + sink_nodes_param_doc + parameters_param_doc).c_str());
    // A list of Result nodes matches here before the NodeVector and OutputVector forms below are
    // tried.
    model.def(py::init([](const ResultVector& results, const ParameterVector& parameters, const std::string& name) {
                  return make_auto_named_model(results, parameters, name);
              }),
              "results"_a, "parameters"_a, "name"_a = "", model_doc(results_param_doc + parameters_param_doc).c_str());
    // Nodes that are not Results are accepted and handed to the core as their output ports.
    model.def(py::init([](const NodeVector& results, const ParameterVector& parameters, const std::string& name) {
                  return make_auto_named_model(outputs_of_nodes(results), parameters, name);
              }),
              "results"_a, "parameters"_a, "name"_a = "", model_doc(result_nodes_param_doc + parameters_param_doc).c_str());
    model.def(py::init([](const NodePtr& result, const ParameterVector& parameters, const std::string& name) {
                  return make_auto_named_model(result, parameters, name);
              }),
              "result"_a, "parameters"_a, "name"_a = "",
              model_doc(result_node_param_doc + parameters_param_doc).c_str());
    model.def(py::init([](const OutputVector& results, const ParameterVector& parameters, const std::string& name) {
                  return make_auto_named_model(results, parameters, name);
              }),
              "results"_a, "parameters"_a, "name"_a = "", model_doc(result_ports_param_doc + parameters_param_doc).c_str());
    model.def(py::init([](const OutputVector& results, const NodeVector& sinks, const ParameterVector& parameters,
                          const std::string& name) {
                  const auto sink_vector = sink_vector_from_nodes(sinks);
                  return model_with_sinks(make_auto_named_model(results, sink_vector, parameters, name), sink_vector);
              }),
              "results"_a, "sinks"_a, "parameters"_a, "name"_a = "",
              model_doc(result_ports_param_doc + sink_nodes_param_doc + parameters_param_doc).c_str());
    model.def(py::init([](const OutputVector& results, const OutputVector& sinks, const ParameterVector& parameters,
                          const std::string& name) {
                  const auto sink_vector = sink_vector_from_ports(sinks);
                  return model_with_sinks(make_auto_named_model(results, sink_vector, parameters, name), sink_vector);
              }),
              "results"_a, "sinks"_a, "parameters"_a, "name"_a = "",
              model_doc(result_ports_param_doc + sink_ports_param_doc + parameters_param_doc).c_str());
    // The forms that also take variables pass them to the core and do not run
    // reconcile_assign_variables.
    model.def(py::init([](const OutputVector& results, const OutputVector& sinks, const ParameterVector& parameters,
                          const VariableVector& variables, const std::string& name) {
                  return make_auto_named_model(results, sink_vector_from_ports(sinks), parameters, variables, name);
              }),
              "results"_a, "sinks"_a, "parameters"_a, "variables"_a, "name"_a = "",
              model_doc(result_ports_param_doc + sink_ports_param_doc + parameters_param_doc + variables_param_doc).c_str());
    model.def(py::init([](const ResultVector& results, const OutputVector& sinks, const ParameterVector& parameters,
                          const std::string& name) {
                  const auto sink_vector = sink_vector_from_ports(sinks);
                  return model_with_sinks(make_auto_named_model(results, sink_vector, parameters, name), sink_vector);
              }),
              "results"_a, "sinks"_a, "parameters"_a, "name"_a = "",
              model_doc(results_param_doc + sink_ports_param_doc + parameters_param_doc).c_str());
    model.def(py::init([](const ResultVector& results, const OutputVector& sinks, const ParameterVector& parameters,
                          const VariableVector& variables, const std::string& name) {
                  return make_auto_named_model(results, sink_vector_from_ports(sinks), parameters, variables, name);
              }),
              "results"_a, "sinks"_a, "parameters"_a, "variables"_a, "name"_a = "",
              model_doc(results_param_doc + sink_ports_param_doc + parameters_param_doc + variables_param_doc).c_str());
    model.def(py::init([](const ResultVector& results, const NodeVector& sinks, const ParameterVector& parameters,
                          const VariableVector& variables, const std::string& name) {
                  return make_auto_named_model(results, sink_vector_from_nodes(sinks), parameters, variables, name);
              }),
              "results"_a, "sinks"_a, "parameters"_a, "variables"_a, "name"_a = "",
              model_doc(results_param_doc + sink_nodes_param_doc + parameters_param_doc + variables_param_doc).c_str());
    model.def(py::init([](const OutputVector& results, const NodeVector& sinks, const ParameterVector& parameters,
                          const VariableVector& variables, const std::string& name) {
                  return make_auto_named_model(results, sink_vector_from_nodes(sinks), parameters, variables, name);
              }),
              "results"_a, "sinks"_a, "parameters"_a, "variables"_a, "name"_a = "",
              model_doc(result_ports_param_doc + sink_nodes_param_doc + parameters_param_doc + variables_param_doc).c_str());
    model.def(py::init([](const ResultVector& results, const ParameterVector& parameters,
                          const VariableVector& variables, const std::string& name) {
                  return make_auto_named_model(results, parameters, variables, name);
              }),
              "results"_a, "parameters"_a, "variables"_a, "name"_a = "",
              model_doc(results_param_doc + parameters_param_doc + variables_param_doc).c_str());
    model.def(py::init([](const OutputVector& results, const ParameterVector& parameters,
                          const VariableVector& variables, const std::string& name) {
                  return make_auto_named_model(results, parameters, variables, name);
              }),
              "results"_a, "parameters"_a, "variables"_a, "name"_a = "",
              model_doc(result_ports_param_doc + parameters_param_doc + variables_param_doc).c_str());
}

// --- naming, cloning, text -----------------------------------------------------------------------

std::string model_repr(const py::object& self) {
    // The text spans several lines: the class and friendly name, then inputs[ with the joined
    // input reprs and ], then the same for outputs, closed by ]>.
    const auto& model = self.cast<const qx::Model&>();
    return "<" + Common::py_class_name(self) + ": '" + model.get_friendly_name() + "'\ninputs[\n" +
           Common::join_output_reprs(model.inputs()) + "\n]\noutputs[\n" + Common::join_output_reprs(model.outputs()) + "\n]>";
}

void add_naming(py::class_<qx::Model, ModelPtr>& model) {
    model.def("validate_nodes_and_infer_types", &qx::Model::validate_nodes_and_infer_types);
    model.def("get_name", &qx::Model::get_name, R"(
    Get the unique name of the model.

    :return: String with a name of the model.
    :rtype: str
)");
    model.def_property_readonly("name", &qx::Model::get_name);
    model.def("get_friendly_name", &qx::Model::get_friendly_name, R"(
    Gets the friendly name for a model. If no friendly name has been set via set_friendly_name
    then the model's unique name is returned.

    :return: String with a friendly name of the model.
    :rtype: str
)");
    model.def("set_friendly_name", &qx::Model::set_friendly_name, py::arg("name"), R"(
    Sets a friendly name for a model. This does not overwrite the unique name
    of the model and is retrieved via get_friendly_name(). Used mainly for
    debugging.

    :param name: String to set as the friendly name.
    :type name: str
)");
    model.def_property("friendly_name", &qx::Model::get_friendly_name, &qx::Model::set_friendly_name);
    model.def("clone", &qx::Model::clone, R"(
    Return a copy of self.

    :return: A copy of self.
    :rtype: quorvix.Model
)");
    // The number is the address of the C++ model, not the Python object id. Two Python Models made
    // with Model(other) therefore give equal values, and a value means something only while that
    // model is alive.
    model.def(
        "_get_raw_address", [](const qx::Model& self) { return reinterpret_cast<uint64_t>(&self); },
        R"(
    Returns the raw address of the Model object.

    These addresses are to be compared instead of using __eq__.

    :return: Raw address of the Model object.
    :rtype: int
)");
    model.def("__repr__", &model_repr);
}

// --- reshape -------------------------------------------------------------------------------------

qx::PartialShape partial_shape_from_reshape_value(const py::handle& value) {
    // The checks run in this order. A str is a Python sequence but is neither a list nor a tuple,
    // so it reaches the text branch and is parsed by the PartialShape string constructor. Example:
    // (1, 3, [1, 10]) is a tuple, so it is copied into a list and read dimension by dimension.
    if (is_instance_of<qx::PartialShape>(value))
        return value.cast<qx::PartialShape>();
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value))
        return Common::partial_shape_from_sequence(py::list(py::reinterpret_borrow<py::object>(value)));
    if (py::isinstance<py::str>(value))
        return qx::PartialShape(value.cast<std::string>());
    throw py::type_error("Incorrect value type " + Common::type_text(value) +
                         " to reshape a model, expected values as quorvix.PartialShape, str, list or tuple.");
}

qx::Output<qx::Node> port_from_reshape_key(qx::Model& model, const py::handle& key) {
    // bool is a subclass of int in Python, so a key of True passes this check and selects input 1.
    // A str key selects an input by tensor name, and a name that matches nothing is left to
    // Model::input to report.
    if (py::isinstance<py::int_>(key))
        return model.input(key.cast<size_t>());
    if (py::isinstance<py::str>(key))
        return model.input(key.cast<std::string>());
    if (is_instance_of<qx::Output<qx::Node>>(key))
        return key.cast<qx::Output<qx::Node>>();
    throw py::type_error("Incorrect key type " + Common::type_text(key) +
                         " to reshape a model, expected keys as quorvix.Output, int or str.");
}

// Keys must be str objects, so bytes keys are refused as well.
std::unordered_map<std::string, qx::PartialShape> variable_shapes_from_dict(const py::dict& variables_shapes) {
    std::unordered_map<std::string, qx::PartialShape> shapes;
    for (const auto& [key, value] : variables_shapes) {
        // The value is converted before its key is checked, so an entry with both a bad value and
        // a non-str key reports the value.
        auto shape = partial_shape_from_reshape_value(value);
        if (!py::isinstance<py::str>(key))
            throw py::type_error("Incorrect key type " + Common::type_text(key) +
                                 " to reshape a model, expected keys of variables_shapes as str.");
        shapes.emplace(key.cast<std::string>(), std::move(shape));
    }
    return shapes;
}

// Reshapes with one shape for the only input, with the GIL released around the core call.
void reshape_single(qx::Model& self,
                    const qx::PartialShape& shape,
                    const std::unordered_map<std::string, qx::PartialShape>& variables) {
    Common::utils::call_without_gil([&] { self.reshape(shape, variables); });
}

std::string reshape_doc(const std::string& type) {
    return R"(
    Reshape model input.

    The allowed types of keys in the `variables_shapes` dictionary is `str`.
    The allowed types of values in the `variables_shapes` are:

    (1) `quorvix.PartialShape`
    (2) `list` consisting of dimensions
    (3) `tuple` consisting of dimensions
    (4) `str`, string representation of `quorvix.PartialShape`

    When list or tuple are used to describe dimensions, each dimension can be written in form:

    (1) non-negative `int` which means static value for the dimension
    (2) `[min, max]`, dynamic dimension where `min` specifies lower bound and `max` specifies upper bound;
    the range includes both `min` and `max`; using `-1` for `min` or `max` means no known bound (3) `(min,
    max)`, the same as above (4) `-1` is a dynamic dimension without known bounds (4)
    `quorvix.Dimension` (5) `str` using next syntax:
        '?' - to define fully dynamic dimension
        '1' - to define dimension which length is 1
        '1..10' - to define bounded dimension
        '..10' or '1..' to define dimension with only lower or only upper limit

    GIL is released while running this function.

    :param partial_shape: New shape.
    :type partial_shape: )" + type + R"(
    :param variables_shapes: New shapes for variables
    :type variables_shapes: dict[keys, values]
    :return : void
)";
}

void add_reshape(py::class_<qx::Model, ModelPtr>& model) {
    using namespace pybind11::literals;
    model.def(
        "reshape",
        [](qx::Model& self, const qx::PartialShape& partial_shape, const py::dict& variables_shapes) {
            // The variables dict is read while the GIL is still held; no Python object is touched
            // after reshape_single releases it.
            const auto variables = variable_shapes_from_dict(variables_shapes);
            // A copy: the caller's PartialShape may change while the GIL is released.
            const qx::PartialShape shape = partial_shape;
            reshape_single(self, shape, variables);
        },
        "partial_shape"_a, "variables_shapes"_a = py::dict(), reshape_doc("quorvix.PartialShape").c_str());
    model.def(
        "reshape",
        [](qx::Model& self, const py::list& partial_shape, const py::dict& variables_shapes) {
            // List and tuple shapes are converted with the GIL held, so only the finished
            // PartialShape crosses into the released section.
            const auto shape = Common::partial_shape_from_sequence(partial_shape);
            reshape_single(self, shape, variable_shapes_from_dict(variables_shapes));
        },
        "partial_shape"_a, "variables_shapes"_a = py::dict(), reshape_doc("list").c_str());
    model.def(
        "reshape",
        [](qx::Model& self, const py::tuple& partial_shape, const py::dict& variables_shapes) {
            const auto shape = Common::partial_shape_from_sequence(py::list(partial_shape));
            reshape_single(self, shape, variable_shapes_from_dict(variables_shapes));
        },
        "partial_shape"_a, "variables_shapes"_a = py::dict(), reshape_doc("tuple").c_str());
    model.def(
        "reshape",
        [](qx::Model& self, const py::str& partial_shape, const py::dict& variables_shapes) {
            // The variables and the text are copied into C++ values first. Unlike the other forms,
            // the text is parsed into a PartialShape inside the released section.
            const auto variables = variable_shapes_from_dict(variables_shapes);
            const auto text = partial_shape.cast<std::string>();
            Common::utils::call_without_gil([&] { self.reshape(qx::PartialShape(text), variables); });
        },
        "partial_shape"_a, "variables_shapes"_a = py::dict(), reshape_doc("str").c_str());
    model.def(
        "reshape",
        [](qx::Model& self, const py::dict& partial_shapes, const py::dict& variables_shapes) {
            // Keys are resolved to ports of this model while the GIL is held. An index, a tensor
            // name and an Output that name the same input all become one map key.
            std::map<qx::Output<qx::Node>, qx::PartialShape> shapes;
            // Example: with {0: [1, 3], 'data': [2, 3]}, where 'data' names input 0, input 0 is
            // reshaped to [1, 3].
            for (const auto& [key, value] : partial_shapes) {
                // The value is converted before its key is resolved, so a bad value is reported
                // ahead of a bad key.
                auto shape = partial_shape_from_reshape_value(value);
                // The first entry naming a port wins.
                shapes.emplace(port_from_reshape_key(self, key), std::move(shape));
            }
            // Variables are read after the port loop, so errors in partial_shapes are raised
            // first.
            const auto variables = variable_shapes_from_dict(variables_shapes);
            Common::utils::call_without_gil([&] { self.reshape(shapes, variables); });
        },
        "partial_shapes"_a, "variables_shapes"_a = py::dict(),
        R"(
     Reshape model inputs.

    The allowed types of keys in the `partial_shapes` dictionary are:

    (1) `int`, input index
    (2) `str`, input tensor name
    (3) `quorvix.Output`

    The allowed types of values in the `partial_shapes` are:

    (1) `quorvix.PartialShape`
    (2) `list` consisting of dimensions
    (3) `tuple` consisting of dimensions
    (4) `str`, string representation of `quorvix.PartialShape`

    When list or tuple are used to describe dimensions, each dimension can be written in form:

    (1) non-negative `int` which means static value for the dimension
    (2) `[min, max]`, dynamic dimension where `min` specifies lower bound and `max` specifies upper bound;
    the range includes both `min` and `max`; using `-1` for `min` or `max` means no known bound (3) `(min,
    max)`, the same as above (4) `-1` is a dynamic dimension without known bounds (4)
    `quorvix.Dimension` (5) `str` using next syntax:
        '?' - to define fully dynamic dimension
        '1' - to define dimension which length is 1
        '1..10' - to define bounded dimension
        '..10' or '1..' to define dimension with only lower or only upper limit

    The allowed types of keys in the `variables_shapes` dictionary is `str`.
    The allowed types of values in the `variables_shapes` are the same as for `partial_shapes`.

    GIL is released while running this function.

    :param partial_shapes: New shapes.
    :type partial_shapes: dict[keys, values]
    :param variables_shapes: New shapes for variables
    :type variables_shapes: dict[keys, values]
)");
}

// --- ports and operations ------------------------------------------------------------------------

py::list add_outputs(qx::Model& self, const py::handle& outputs) {
    // A list is used as given. A single str, tuple or Output is wrapped in a one-item list, so a
    // top-level tuple counts as one (name, index) item and is not spread. Any other type raises
    // TypeError.
    py::list work;
    if (py::isinstance<py::list>(outputs))
        work = py::reinterpret_borrow<py::list>(outputs);
    else if (py::isinstance<py::str>(outputs) || py::isinstance<py::tuple>(outputs) ||
             is_instance_of<qx::Output<qx::Node>>(outputs))
        work.append(outputs);
    else
        throw py::type_error("Incorrect type of a value to add as output.");

    std::vector<qx::Output<qx::Node>> added;
    for (size_t i = 0; i < work.size(); ++i) {
        const py::object item = work[i];
        if (py::isinstance<py::str>(item)) {
            added.push_back(self.add_output(item.cast<std::string>()));
        } else if (py::isinstance<py::tuple>(item)) {
            const auto tuple = py::reinterpret_borrow<py::tuple>(item);
            const auto index = static_cast<int64_t>(tuple[1].cast<int>());
            const auto op_name = tuple[0].cast<std::string>();
            added.push_back(self.add_output(op_name, static_cast<size_t>(index)));
        } else if (is_instance_of<qx::Output<qx::Node>>(item)) {
            added.push_back(self.add_output(item.cast<qx::Output<qx::Node>>()));
        } else {
            // The index in the message is the item's position in the list.
            throw py::type_error("Incorrect type of a value to add as output at index " + std::to_string(i) + ".");
        }
    }
    // Items are added one by one. If an item raises, the earlier items stay added to the model and
    // this naming step does not run.
    qx::util::set_tensors_names(qx::AutoTag{}, self, {}, {});
    // The returned list holds one new port for each item, in item order.
    return py::cast(added);
}

void add_ports(py::class_<qx::Model, ModelPtr>& model) {
    using namespace pybind11::literals;
    using qx::Model;
    // The const forms come second and so are never chosen; ports handed out are writable.
    model.def("input", [](Model& self) { return self.input(); });
    model.def("input", [](Model& self, size_t index) { return self.input(index); }, "index"_a);
    model.def("input", [](Model& self, const std::string& name) { return self.input(name); }, "tensor_name"_a);
    model.def("input", [](const Model& self) { return self.input(); });
    model.def("input", [](const Model& self, size_t index) { return self.input(index); }, "index"_a);
    model.def("input", [](const Model& self, const std::string& name) { return self.input(name); }, "tensor_name"_a);
    model.def("output", [](Model& self) { return self.output(); });
    model.def("output", [](Model& self, size_t index) { return self.output(index); }, "index"_a);
    model.def("output", [](Model& self, const std::string& name) { return self.output(name); }, "tensor_name"_a);
    model.def("output", [](const Model& self) { return self.output(); });
    model.def("output", [](const Model& self, size_t index) { return self.output(index); }, "index"_a);
    model.def("output", [](const Model& self, const std::string& name) { return self.output(name); }, "tensor_name"_a);
    // Both properties take the non-const model, so the ports they list are the writable kind, like
    // those from input() and output().
    model.def_property_readonly("inputs", [](Model& self) { return self.inputs(); });
    model.def_property_readonly("outputs", [](Model& self) { return self.outputs(); });

    model.def("get_output_size", &Model::get_output_size, R"(
    Return the number of outputs for the model.

    :return: Number of outputs.
    :rtype: int
)");
    model.def("get_output_op", &Model::get_output_op, "index"_a, R"(
    Return the op that generates output i

    :param index: output index
    :type index: output index
    :return: Node object that generates output i
    :rtype: quorvix.Node
)");
    model.def("get_output_element_type", Common::copy_result(&Model::get_output_element_type), "index"_a, R"(
    Return the element type of output i

    :param index: output index
    :type index: int
    :return: Type object of output i
    :rtype: quorvix.Type
)");
    model.def("get_output_shape", Common::copy_result(&Model::get_output_shape), "index"_a, R"(
    Return the shape of element i

    :param index: element index
    :type index: int
    :return: Shape object of element i
    :rtype: quorvix.Shape
)");
    model.def("get_output_partial_shape", Common::copy_result(&Model::get_output_partial_shape), "index"_a, R"(
    Return the partial shape of element i

    :param index: element index
    :type index: int
    :return: PartialShape object of element i
    :rtype: quorvix.PartialShape
)");
    model.def("add_outputs", &add_outputs, "outputs"_a, R"(
    Add outputs to the model: tensor names, (operation name, output index) tuples or ports.

    :param outputs: One item or a list of them.
    :type outputs: Union[str, tuple[str, int], quorvix.Output, list]
    :return: The new outputs.
    :rtype: list[quorvix.Output]
)");
    model.def("get_ops", &Model::get_ops, R"(
    Return ops used in the model.

    :return: List of Nodes representing ops used in model.
    :rtype: list[quorvix.Node]
)");
    model.def("get_ordered_ops", &Model::get_ordered_ops, R"(
    Return ops used in the model in topological order.

    :return: List of sorted Nodes representing ops used in model.
    :rtype: list[quorvix.Node]
)");
    model.def("is_dynamic", &Model::is_dynamic, R"(
    Returns true if any of the op's defined in the model
    contains partial shape.

    :rtype: bool
)");
    model.def_property_readonly("dynamic", &Model::is_dynamic, R"(
    Returns true if any of the op's defined in the model contains partial shape.

    :rtype: bool
)");
}

// --- parameters, results, sinks, variables --------------------------------------------------------

int64_t index_of_sink(const qx::Model& self, const std::shared_ptr<qx::op::Sink>& sink) {
    // Linear search by pointer identity. Example: with sinks [a, b], b gives 1, and a node outside
    // the list gives -1.
    const auto& sinks = self.get_sinks();
    for (size_t i = 0; i < sinks.size(); ++i) {
        if (sinks[i] == sink)
            return static_cast<int64_t>(i);
    }
    return -1;
}

// A port without a node is refused before its type is read. Unlike get_sink_index on a node, a
// port on any node not castable to Assign raises TypeError instead of giving -1.
int64_t sink_index_of_port(const qx::Model& self, const NodePtr& node) {
    // Only Assign ports count as sink ports here.
    if (!node || !node->get_type_info().is_castable(qx::op::v6::Assign::get_type_info_static()))
        throw py::type_error("Incorrect argument type. Output sink node is expected as argument.");
    // An Assign that the model does not list gives -1.
    return index_of_sink(self, std::dynamic_pointer_cast<qx::op::Sink>(node));
}

// The sink a Python object stands for; empty for a node that is not a sink.
std::shared_ptr<qx::op::Sink> sink_of(const py::handle& obj, const char* refusal) {
    if (!is_instance_of<qx::Node>(obj))
        throw py::type_error(refusal);
    return std::dynamic_pointer_cast<qx::op::Sink>(obj.cast<NodePtr>());
}

// An add_sinks item as the Assign it must be; any other class fails like a cast to `assign`.
std::shared_ptr<qx::op::Sink> assign_of(const py::handle& item, size_t index) {
    // None leaves sink_cpp empty and skips the cast, so it falls through to the QX_ASSERT that
    // names its index. A non-Node item is treated as an empty node, so it fails the Assign cast
    // and gets the cast_error below.
    std::shared_ptr<qx::op::Sink> sink_cpp;
    if (!item.is_none()) {
        sink_cpp = std::dynamic_pointer_cast<qx::op::v6::Assign>(
            is_instance_of<qx::Node>(item) ? item.cast<NodePtr>() : NodePtr{});
        if (!sink_cpp)
            throw py::cast_error("Unable to cast Python instance of type " + Common::type_text(item) +
                                 " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug "
                                 "mode for details)");
    }
    // Example: add_sinks([assign, None]) fails here with index 1.
    QX_ASSERT(sink_cpp != nullptr, "The sink at index ", index, " is None.");
    return sink_cpp;
}

void add_lists(py::class_<qx::Model, ModelPtr>& model) {
    using namespace pybind11::literals;
    using qx::Model;
    // Each doc string declared like this is shared by a get_ method and its property, so the two
    // read the same.
    const char* parameters_doc = R"(
    Return the model parameters.

    :return: a list of model's parameters.
    :rtype: list[quorvix.op.Parameter]
)";
    model.def("get_parameters", &Model::get_parameters, parameters_doc);
    model.def_property_readonly("parameters", &Model::get_parameters, parameters_doc);
    model.def("get_parameter_index", &Model::get_parameter_index, "parameter"_a, R"(
    Return the index position of `parameter`

    Return -1 if parameter not matched.

    :param parameter: Parameter, which index is to be found.
    :type parameter: quorvix.op.Parameter
    :return: Index for parameter
    :rtype: int
)");
    model.def("replace_parameter", &Model::replace_parameter, "parameter_index"_a, "parameter"_a, R"(
    Replace the `parameter_index`th parameter of the model with `parameter`.

    All users of the `parameter_index`th parameter are redirected to `parameter`, and the
    `parameter_index`th entry in the model parameter list is replaced with `parameter`.

    :param parameter_index: The index of the parameter to replace.
    :type parameter_index: int
    :param parameter: The parameter to substitute for the `parameter_index`th parameter.
    :type parameter: quorvix.op.Parameter
)");
    model.def("remove_parameter", &Model::remove_parameter, "parameter"_a, R"(
    Delete Parameter node from the list of parameters. Method will not delete node from graph.
    You need to replace Parameter with other operation manually.

    Attention: Indexing of parameters can be changed.

    Possible use of method is to replace input by variable. For it the following steps should be done:
    * `Parameter` node should be replaced by `ReadValue`
    * call remove_parameter(param) to remove input from the list
    * check if any parameter indexes are saved/used somewhere, update it for all inputs because indexes can be changed
    * call graph validation to check all changes

    :param parameter: Parameter node to delete.
    :type parameter: quorvix.op.Parameter
)");
    model.def("add_parameters", &Model::add_parameters, "parameters"_a, R"(
    Add new Parameter nodes to the list.

    Method doesn't change or validate graph, it should be done manually.
    For example, if you want to replace `ReadValue` node by `Parameter`, you should do the
    following steps:
    * replace node `ReadValue` by `Parameter` in graph
    * call add_parameter() to add new input to the list
    * call graph validation to check correctness of changes

    :param parameters: new Parameters to add.
    :type parameters: list[quorvix.op.Parameter]
)");

    const char* results_doc = R"(
    Return a list of model outputs.

    :return: a list of model's result nodes.
    :rtype: list[quorvix.op.Result]
)";
    model.def("get_results", &Model::get_results, results_doc);
    model.def_property_readonly("results", &Model::get_results, results_doc);
    const char* result_doc = R"(
    Return single result.

    :return: Node object representing result.
    :rtype: quorvix.op.Result
)";
    model.def("get_result", &Model::get_result, result_doc);
    model.def_property_readonly("result", &Model::get_result, result_doc);
    const char* result_index_doc = R"(
    Return index of result.

    Return -1 if `value` not matched.

    :param value: Output containing Node
    :type value: quorvix.Output
    :return: Index for value referencing it.
    :rtype: int
)";
    // The three overloads are tried in this order: a mutable port, a const port, then a Result
    // node.
    model.def(
        "get_result_index", [](const Model& self, const qx::Output<qx::Node>& value) { return self.get_result_index(value); },
        "value"_a, result_index_doc);
    model.def(
        "get_result_index", [](const Model& self, const ConstOutput& value) { return self.get_result_index(value); },
        "value"_a, result_index_doc);
    model.def(
        "get_result_index",
        [](const Model& self, const ResultPtr& result) -> int64_t {
            // A None result gives -1 without calling the core.
            if (!result)
                return -1;
            // std::as_const selects the const get_default_output, and the core looks that port up
            // among the model's results.
            return self.get_result_index(std::as_const(*result).get_default_output());
        },
        "result"_a, R"(
    Return index of result.

    Return -1 if `result` not matched.

    :param result: Result operation
    :type result: quorvix.op.Result
    :return: Index for result referencing it.
    :rtype: int
)");
    model.def("remove_result", &Model::remove_result, "result"_a, R"(
    Delete Result node from the list of results. Method will not delete node from graph.

    :param result: Result node to delete.
    :type result: quorvix.op.Result
)");
    model.def("add_results", &Model::add_results, "results"_a, R"(
    Add new Result nodes to the list.

    Method doesn't validate graph, it should be done manually after all changes.

    :param results: new Result nodes.
    :type results: list[quorvix.op.Result]
)");

    const char* sinks_doc = R"(
    Return a list of model's sinks.

    :return: a list of model's sinks.
    :rtype: list[quorvix.Node]
)";
    // Copies the shared pointers, not the nodes, into a NodeVector so that Python receives Nodes.
    // Both get_sinks and the sinks property use this lambda.
    const auto get_sinks = [](const Model& self) {
        const SinkVector sinks = self.get_sinks();
        return NodeVector(sinks.begin(), sinks.end());
    };
    model.def("get_sinks", get_sinks, sinks_doc);
    model.def_property_readonly("sinks", get_sinks, sinks_doc);
    const char* sink_index_doc = R"(
    Return index of sink.

    Return -1 if `value` not matched.

    :param value: Output sink node handle
    :type value: quorvix.Output
    :return: Index of sink node referenced by output handle.
    :rtype: int
)";
    model.def(
        "get_sink_index",
        [](const Model& self, const qx::Output<qx::Node>& value) {
            return sink_index_of_port(self, value.get_node_shared_ptr());
        },
        "value"_a, sink_index_doc);
    model.def(
        "get_sink_index",
        [](const Model& self, const ConstOutput& value) {
            // const_pointer_cast drops const from the node so that both port kinds can share one
            // helper, which only reads the node.
            return sink_index_of_port(self, std::const_pointer_cast<qx::Node>(value.get_node_shared_ptr()));
        },
        "value"_a, sink_index_doc);
    model.def(
        "get_sink_index",
        [](const Model& self, const py::object& sink) -> int64_t {
            // A non-Node argument raises TypeError; a Node that is not a Sink gives -1.
            const auto found = sink_of(sink, "Incorrect argument type. Sink node is expected as argument.");
            return found ? index_of_sink(self, found) : -1;
        },
        "sink"_a, R"(
    Return index of sink node.

    Return -1 if `sink` not matched.

    :param sink: Sink node.
    :type sink: quorvix.Node
    :return: Index of sink node.
    :rtype: int
)");
    model.def(
        "remove_sink",
        [](Model& self, const py::object& sink) {
            constexpr const char* refusal = "Incorrect argument type. Sink node is expected as an argument.";
            const auto found = sink_of(sink, refusal);
            // A node that is not a sink is refused rather than handed on as an empty sink.
            if (!found)
                throw py::type_error(refusal);
            self.remove_sink(found);
        },
        "sink"_a, R"(
    Delete sink node from the list of sinks. Method doesn't delete node from graph.

    :param sink: Sink to delete.
    :type sink: quorvix.Node
)");
    model.def(
        "add_sinks",
        [](Model& self, const py::list& sinks) {
            SinkVector sink_vector;
            // Every item is converted before the model is touched, so one bad item leaves the sink
            // list unchanged.
            for (size_t i = 0; i < sinks.size(); ++i)
                sink_vector.push_back(assign_of(sinks[i], i));
            self.add_sinks(sink_vector);
        },
        "sinks"_a, R"(
    Add new sink nodes to the list.

    Method doesn't validate graph, it should be done manually after all changes.

    :param sinks: new sink nodes.
    :type sinks: list[quorvix.Node]
)");

    const char* variables_doc = R"(
    Return a list of model's variables.

    :return: a list of model's variables.
    :rtype: list[quorvix.op.util.Variable]
)";
    model.def("get_variables", &Model::get_variables, variables_doc);
    model.def_property_readonly("variables", &Model::get_variables, variables_doc);
    model.def("get_variable_by_id", &Model::get_variable_by_id, R"(
    Return a variable by specified variable_id.

    :param variable_id: a variable id to get variable node.
    :type variable_id: str
    :return: a variable node, or None when the model has no variable of that id.
    :rtype: quorvix.op.util.Variable
)");
    model.def("remove_variable", &Model::remove_variable, "variable"_a, R"(
    Delete variable from the list of variables.

    Method doesn't delete nodes that used this variable from the graph.

    :param variable: Variable to delete.
    :type variable: quorvix.op.util.Variable
)");
    model.def("add_variables", &Model::add_variables, "variables"_a, R"(
    Add new variables to the list.

    Method doesn't validate graph, it should be done manually after all changes.

    :param variables: new variables to add.
    :type variables: list[quorvix.op.util.Variable]
)");
}

// --- runtime information -------------------------------------------------------------------------

std::vector<std::string> path_from_list(const py::list& path) {
    std::vector<std::string> keys;
    // Each item must be a str; any other item makes the cast raise before the model is used.
    for (const auto& item : path)
        keys.push_back(item.cast<std::string>());
    return keys;
}

void add_rt_info(py::class_<qx::Model, ModelPtr>& model) {
    using namespace pybind11::literals;
    using qx::Model;
    // A view of the model's own map, which it keeps alive; one Python object per map.
    const auto rt_map = [](const ModelPtr& self) {
        // The lambda takes ModelPtr rather than a Model reference so that the getter can capture
        // the shared pointer by value.
        return Common::owned_rt_map([self]() -> qx::AnyMap& { return self->get_rt_info(); });
    };
    model.def("get_rt_info", rt_map, R"(
    Returns PyRTMap which is a dictionary of user defined runtime info.

    :return: A dictionary of user defined data.
    :rtype: quorvix.RTMap
)");
    model.def(
        "get_rt_info",
        [](const Model& self, const py::list& path) { return self.get_rt_info<qx::Any>(path_from_list(path)); },
        "path"_a, R"(
    Returns runtime attribute as a QXAny object.

    :param path: List of strings which defines a path to runtime info.
    :type path: list[str]
    :return: A runtime attribute.
    :rtype: quorvix.QXAny
)");
    model.def(
        "get_rt_info",
        [](const Model& self, const std::string& path) { return self.get_rt_info<qx::Any>(path); },
        "path"_a, R"(
    Returns runtime attribute as a QXAny object.

    :param path: A string which defines a path to runtime info.
    :type path: str
    :return: A runtime attribute.
    :rtype: quorvix.QXAny
)");
    // The property uses the same lambda as get_rt_info() with no arguments.
    model.def_property_readonly("rt_info", rt_map);
    model.def(
        "has_rt_info", [](const Model& self, const py::list& path) { return self.has_rt_info(path_from_list(path)); },
        "path"_a, R"(
    Checks if given path exists in runtime info of the model.

    :param path: List of strings which defines a path to runtime info.
    :type path: list[str]
    :return: `True` if path exists, otherwise `False`.
    :rtype: bool
)");
    // The string form only looks for a top-level key equal to the whole string and does not split
    // it into a path. The list form passes every key to Model::has_rt_info.
    model.def(
        "has_rt_info", [](const Model& self, const std::string& path) { return self.get_rt_info().count(path) != 0; },
        "path"_a, R"(
    Checks if given path exists in runtime info of the model.

    :param path: A string which defines a path to runtime info.
    :type path: str
    :return: `True` if path exists, otherwise `False`.
    :rtype: bool
)");
    model.def(
        "set_rt_info",
        [](Model& self, const py::object& obj, const py::list& path) {
            // The path keys are read before the object is converted, so a bad path raises first.
            const auto keys = path_from_list(path);
            self.set_rt_info(Common::utils::any_from_py_object(obj), keys);
        },
        "obj"_a, "path"_a, R"(
    Add value inside runtime info

    :param obj: value for the runtime info
    :type obj: py:object
    :param path: List of strings which defines a path to runtime info.
    :type path: list[str]
)");
    model.def(
        "set_rt_info",
        [](Model& self, const py::object& obj, const std::string& path) {
            // The value is converted by any_from_py_object, and the path string goes to the core
            // as a single argument.
            self.set_rt_info(Common::utils::any_from_py_object(obj), path);
        },
        "obj"_a, "path"_a, R"(
    Add value inside runtime info

    :param obj: value for the runtime info
    :type obj: Any
    :param path: String which defines a path to runtime info.
    :type path: str
)");
}

void add_evaluate(py::class_<qx::Model, ModelPtr>& model) {
    using namespace pybind11::literals;
    // The default RTMap is built once at registration and shared by every call that omits the
    // argument; copying it at the start of the call also keeps that shared default unchanged.
    model.def(
        "evaluate",
        [](const qx::Model& self, qx::TensorVector& output_tensors, const qx::TensorVector& input_tensors,
           const PyRTMap& evaluation_context) {
            // What the evaluation writes into its context stays with this call.
            qx::EvaluationContext context = evaluation_context.map();
            return self.evaluate(output_tensors, input_tensors, context);
        },
        "output_tensors"_a, "input_tensors"_a, py::arg_v("evaluation_context", PyRTMap(), "RTMap()"), R"(
    Evaluate the model on inputs, putting results in outputs

    :param output_tensors: Tensors for the outputs to compute. One for each result
    :type output_tensors: list[quorvix.Tensor]
    :param input_tensors: Tensors for the inputs. One for each inputs.
    :type input_tensors: list[quorvix.Tensor]
    :param evaluation_context: Storage of additional settings and attributes that can be used
                               when evaluating the model. This additional information can be
                               shared across nodes.
    :type evaluation_context: quorvix.RTMap
    :rtype: bool
)");
}

}  // namespace

void regclass_graph_Model(py::module m) {
    // py::module_local keeps this registration private to this extension module, so another module
    // that binds qx::Model does not clash with it.
    py::class_<qx::Model, ModelPtr> model(m, "Model", py::module_local());
    model.attr("__doc__") = "quorvix.Model wraps qx::Model";
    // Each Python method name is registered inside a single helper, so the order of these calls
    // does not affect overload resolution.
    add_constructors(model);
    add_naming(model);
    add_reshape(model);
    add_ports(model);
    add_lists(model);
    add_rt_info(model);
    add_evaluate(model);
}
