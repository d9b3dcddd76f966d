/*
 * Binds the native graph node to Python as quorvix.Node, and regclass_graph_Node registers every
 * method group on one class object. Arithmetic operators and numpy ufunc calls turn the other
 * operand into a node through operand_of and Common::operand_to_node, then build a new node with
 * one of the Common builders. __getattr__ serves get_/set_ accessors for the node's visited
 * attributes through the dictionary serializer and deserializer. Evaluation takes either
 * TensorVector objects or Python lists. The remaining bindings forward to the node's port, shape,
 * name, runtime-info and validation methods; some return views tied to an owning object.
 */
#include "graph/node.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/node_arithmetic.hpp"
#include "graph/rt_map.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/base/tensor.hpp"
#include "utils/dict_attribute_visitor.hpp"
#include "utils/utils.hpp"

namespace {

using NodePtr = std::shared_ptr<qx::Node>;

// Registered as the class's alias so that Python subclasses have a native counterpart; no
// constructor is bound, so none is ever made.
class PyNode : public qx::Node {
public:
    using qx::Node::Node;
};

// numpy hands expressions with a node in them to the node: `array - node` arrives here as
// subtract(array, node) and becomes node.__rsub__(array). A call with the node first
// (numpy.subtract(node, array)) takes the forward operator with the other operand instead of
// the node itself.
py::object array_ufunc(const py::object& self,
                       const py::object& ufunc,
                       const std::string& method,
                       const py::args& inputs,
                       const py::kwargs&) {
    // Only a plain call is mapped. Other ufunc methods (reduce, accumulate, outer and the rest)
    // give None without touching the node.
    if (method != "__call__")
        return py::none();
    // Pairs a numpy ufunc attribute name with the node's forward and reflected operator names.
    struct Operation {
        const char* ufunc;
        const char* forward;
        const char* reflected;
    };
    // Four ufuncs are mapped. Any other, such as numpy.power, leaves result as None and reaches
    // the TypeError below.
    static constexpr std::array<Operation, 4> operations{{{"add", "__add__", "__radd__"},
                                                          {"subtract", "__sub__", "__rsub__"},
                                                          {"multiply", "__mul__", "__rmul__"},
                                                          {"divide", "__truediv__", "__rtruediv__"}}};
    // The import runs on each call; after the first, Python hands back the module already loaded.
    const py::module_ numpy = py::module_::import("numpy");
    py::object result = py::none();
    for (const Operation& operation : operations) {
        // Identity comparison, so only numpy's own ufunc objects match; numpy.add matches the
        // first entry.
        if (!ufunc.is(numpy.attr(operation.ufunc)))
            continue;
        // Example: np.ones(3) * node arrives as multiply(array, node), so first is the array and
        // node.__rmul__(array) builds the node.
        const py::object first = inputs[0];
        // With the node first and a second input, the forward operator gets that input. Otherwise
        // the reflected operator gets the first input, which is the node itself when only one
        // input is passed.
        if (first.is(self) && inputs.size() > 1)
            result = self.attr(operation.forward)(inputs[1]);
        else
            result = self.attr(operation.reflected)(first);
        // Stops at the first matching entry; each ufunc appears at most once in the table.
        break;
    }
    // A NotImplemented from the operator, for an operand operand_of cannot convert, is not None,
    // so it is returned to numpy as it is.
    if (result.is_none())
        throw py::type_error("Unsupported __array_ufunc__ operation between quorvix.Node and np.array.");
    return result;
}

// --- attributes by name --------------------------------------------------------------------
// node.get_<attribute>() and node.set_<attribute>(value) for every attribute the node visits.
// Nothing is cached: each lookup and each call visits the node's attributes again.

[[noreturn]] void no_attribute(const std::string& name) {
    // AttributeError lets Python's hasattr and getattr with a default treat the name as absent.
    throw py::attribute_error("'quorvix.Node' object has no attribute '" + name + "'");
}

// Sets one attribute through the dictionary visitor; the node is not revalidated.
void set_attribute(const NodePtr& node, const std::string& name, const py::object& value) {
    // A one-entry dictionary keyed by the attribute name is the deserializer's only input;
    // set_attribute(node, "axis", 1) builds {"axis": 1}.
    py::dict attributes;
    attributes[py::str(name)] = value;
    // An empty variable map is passed because the deserializer's constructor takes one.
    Common::util::VariableMap variables;
    Common::util::DictAttributeDeserializer deserializer(attributes, variables);
    // The node walks all its attributes through the deserializer, which takes values from the
    // dictionary.
    node->visit_attributes(deserializer);
}

// Serializes all attributes, then indexes one. A name that is missing fails as a Python KeyError
// when the item is read.
py::object get_attribute(const NodePtr& node, const std::string& name) {
    return Common::util::DictAttributeSerializer(node).get_attributes()[py::str(name)];
}

// Called by Python only once normal lookup failed, so members and instance attributes never
// arrive here. The visit comes first: its errors propagate whatever the name.
py::object attribute_accessor(const NodePtr& node, const std::string& name) {
    // Serializing before the prefix check means a failing visit raises even for names that are not
    // accessors.
    const py::dict attributes = Common::util::DictAttributeSerializer(node).get_attributes();
    const bool getter = name.starts_with("get_");
    if (!getter && !name.starts_with("set_"))
        no_attribute(name);
    // Both prefixes are four characters, so one substr serves both: "get_axis" and "set_axis" each
    // give "axis".
    const std::string attribute = name.substr(4);
    // The attribute must exist when the accessor is looked up, so node.set_unknown raises here
    // instead of returning a setter.
    if (!attributes.contains(py::str(attribute)))
        no_attribute(name);
    // Each closure captures the shared pointer by value, so a stored accessor keeps the node alive
    // and visits it again on every call.
    if (getter)
        return py::cpp_function([node, attribute]() { return get_attribute(node, attribute); });
    return py::cpp_function(
        [node, attribute](const py::object& value) { set_attribute(node, attribute, value); });
}

// Output partial shapes are joined in output order with ", "; a node with no outputs prints empty
// parentheses, as in <TYPE: 'NAME' ()>.
std::string node_repr(const qx::Node& node) {
    std::string shapes;
    for (size_t i = 0; i < node.get_output_size(); ++i) {
        if (i)
            shapes += ", ";
        shapes += node.get_output_partial_shape(i).to_string();
    }
    return std::string("<") + node.get_type_name() + ": '" + node.get_friendly_name() + "' (" + shapes +
           ")>";
}

// Lists become vectors through the package's TensorVector, whose constructor checks every item.
// The vectors hold copies of the tensor handles: results reach the caller through the memory of
// the listed tensors, and a tensor the node puts in a list's place is dropped.
bool evaluate_lists(const qx::Node& node,
                    const py::list& output_values,
                    const py::list& input_values,
                    const PyRTMap& context) {
    // The TensorVector class is looked up in the quorvix package module on each call.
    const py::object tensor_vector = py::module_::import("quorvix").attr("TensorVector");
    // Building the Python TensorVector first runs its item checks, and only then is it cast to the
    // native vector.
    qx::TensorVector outputs = tensor_vector(output_values).cast<qx::TensorVector>();
    const qx::TensorVector inputs = tensor_vector(input_values).cast<qx::TensorVector>();
    // The context's map is handed to the node, and the node's boolean result is returned
    // unchanged.
    return node.evaluate(outputs, inputs, context.map());
}

// The operand kinds the operators take, or nothing. The binding library's conversions would
// truncate a numpy floating scalar other than float64 (no Python float) into an integer; it is
// taken as a float instead, before any converting match. None is no node.
std::optional<Common::Operand> operand_of(const py::handle& value) {
    // None is rejected before any cast, so it never becomes a constant operand.
    if (value.is_none())
        return std::nullopt;
    // First pass without conversion: only exact matches of the operand kinds load here.
    py::detail::make_caster<Common::Operand> caster;
    if (caster.load(value, false))
        return py::detail::cast_op<Common::Operand>(std::move(caster));
    // numpy.float32(2.5) reaches this check and becomes 2.5 as a double, not 2.
    if (py::isinstance(value, py::module_::import("numpy").attr("floating")))
        return Common::Operand(value.cast<double>());
    // Second pass with conversions allowed, for values that no strict match accepted.
    if (caster.load(value, true))
        return py::detail::cast_op<Common::Operand>(std::move(caster));
    // Nothing matched. apply turns this into NotImplemented.
    return std::nullopt;
}

using Builder = NodePtr (*)(const NodePtr&, const NodePtr&);

// `self op operand` (or `operand op self` when reflected); NotImplemented for an operand of
// another kind, so Python tries the other operand and then raises its TypeError.
template <Builder build, bool reflected>
py::object apply(const NodePtr& self, const py::object& other) {
    const std::optional<Common::Operand> operand = operand_of(other);
    // Borrowing adds a reference to the NotImplemented singleton, so returning it does not drain
    // its count.
    if (!operand)
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    // Example: 2 - node calls __rsub__ with reflected true, so build gets (node made from 2, self)
    // and yields 2 - node.
    const NodePtr node = Common::operand_to_node(*operand);
    return py::cast(reflected ? build(node, self) : build(self, node));
}

// Builds the reStructuredText docstring for a forward operator from its formula and operation
// name.
std::string operator_doc(const std::string& formula, const std::string& operation) {
    return "\n                Return node which applies f(A,B) = " + formula +
           " to the input nodes element-wise.\n\n"
           "                :param right: The right operand.\n"
           "                :type right: Union[quorvix.Node, int, float, numpy.ndarray]\n"
           "                :return: The node performing element-wise " + operation + ".\n"
           "                :rtype: quorvix.Node\n";
}

void add_operators(py::class_<qx::Node, NodePtr, PyNode>& node) {
    // Doc strings are kept for the life of the module.
    static const std::string add_doc = operator_doc("A+B", "addition");
    static const std::string sub_doc = operator_doc("A-B", "subtraction");
    static const std::string mul_doc = operator_doc("A*B", "multiplication");
    static const std::string div_doc = operator_doc("A/B", "division");
    // Forward operators carry the named argument and docstring; the reflected ones are bound bare.
    node.def("__add__", &apply<Common::make_add, false>, py::arg("right"), py::is_operator(), add_doc.c_str());
    node.def("__radd__", &apply<Common::make_add, true>, py::is_operator());
    node.def("__sub__", &apply<Common::make_subtract, false>, py::arg("right"), py::is_operator(), sub_doc.c_str());
    node.def("__rsub__", &apply<Common::make_subtract, true>, py::is_operator());
    node.def("__mul__", &apply<Common::make_multiply, false>, py::arg("right"), py::is_operator(), mul_doc.c_str());
    node.def("__rmul__", &apply<Common::make_multiply, true>, py::is_operator());
    node.def("__truediv__", &apply<Common::make_divide, false>, py::arg("right"), py::is_operator(), div_doc.c_str());
    node.def("__rtruediv__", &apply<Common::make_divide, true>, py::is_operator());
    // Defining __array_ufunc__ on the class makes numpy hand mixed array and node expressions to
    // array_ufunc instead of computing them itself.
    node.def("__array_ufunc__", &array_ufunc, py::is_operator());
}

void add_evaluation(py::class_<qx::Node, NodePtr, PyNode>& node) {
    const char* doc = R"(
                Evaluate the node on inputs, putting results in outputs

                :param output_tensors: Tensors for the outputs to compute. One for each result.
                :type output_tensors: quorvix.TensorVector
                :param input_tensors: Tensors for the inputs. One for each inputs.
                :type input_tensors: quorvix.TensorVector
                :param evaluation_context: Storage of additional settings and attributes that can be used
                                           when evaluating the function. This additional information can be
                                           shared across nodes.
                :type evaluation_context: quorvix.RTMap
                :rtype: bool
             )";
    // This overload takes TensorVector objects, and outputs is a non-const reference, so results
    // are written into the caller's vector.
    node.def(
        "evaluate",
        [](const qx::Node& self, qx::TensorVector& outputs, const qx::TensorVector& inputs,
           const PyRTMap& context) { return self.evaluate(outputs, inputs, context.map()); },
        py::arg("output_values"), py::arg("input_values"),
        py::arg_v("evaluationContext", PyRTMap(), "RTMap()"), doc);
    // Lists that the first overload does not accept reach this one, which converts them through
    // evaluate_lists.
    node.def("evaluate", &evaluate_lists, py::arg("output_values"), py::arg("input_values"),
             py::arg_v("evaluationContext", PyRTMap(), "RTMap()"), doc);
}

void add_inputs_and_outputs(py::class_<qx::Node, NodePtr, PyNode>& node) {
    using qx::Node;
    // The id compares instances: two Python wrappers of one native node give the same id.
    node.def("get_instance_id", &Node::get_instance_id, R"(
                Returns id of the node.
                May be used to compare nodes if they are same instances.

                :return: id of the node.
                :rtype: int
             )");
    // Descriptors are handed out with shared ownership, so a view never outlives its descriptor.
    node.def(
        "get_input_tensor", [](Node& self, size_t index) { return self.input(index).get_tensor_ptr(); },
        py::arg("index"), R"(
                Returns the tensor for the node's input with index i

                :param index: Index of Input.
                :type index: int
                :return: Tensor of the input i
                :rtype: quorvix._pyquorvix.DescriptorTensor
             )");
    node.def("get_element_type", Common::copy_result(&Node::get_element_type), R"(
                Checks that there is exactly one output and returns it's element type.

                :return: Type of the output.
                :rtype: quorvix.Type
             )");
    node.def("input_values", &Node::input_values, R"(
                 Returns list of node's inputs, in order.

                 :return: List of node's inputs
                 :rtype: list[quorvix.Output]
             )");
    node.def("input_value", &Node::input_value, py::arg("index"), R"(
                Returns input of the node with index i

                :param index: Index of Input.
                :type index: int
                :return: Input of this node.
                :rtype: quorvix.Output
             )");
    node.def("get_input_size", &Node::get_input_size, R"(
                Returns the number of inputs to the node.

                :return: Number of inputs.
                :rtype: int
             )");
    node.def("get_input_element_type", Common::copy_result(&Node::get_input_element_type), py::arg("index"), R"(
                Returns the element type for input index

                :param index: Index of the input.
                :type index: int
                :return: Type of the input index
                :rtype: quorvix.Type
             )");
    node.def("get_input_partial_shape", Common::copy_result(&Node::get_input_partial_shape), py::arg("index"), R"(
                Returns the partial shape for input index

                :param index: Index of the input.
                :type index: int
                :return: PartialShape of the input index
                :rtype: quorvix.PartialShape
             )");
    node.def("get_input_shape", Common::copy_result(&Node::get_input_shape), py::arg("index"), R"(
                Returns the shape for input index

                :param index: Index of the input.
                :type index: int
                :return: Shape of the input index
                :rtype: quorvix.Shape
             )");
    node.def("set_output_type", &Node::set_output_type, py::arg("index"), py::arg("element_type"),
             py::arg("shape"), R"(
                Sets output's element type and shape.

                :param index: Index of the output.
                :type index: int
                :param element_type: Element type of the output.
                :type element_type: quorvix.Type
                :param shape: Shape of the output.
                :type shape: quorvix.PartialShape
             )");
    node.def("set_output_size", &Node::set_output_size, py::arg("size"), R"(
                Sets the number of outputs

                :param size: number of outputs.
                :type size: int
             )");
    node.def("get_output_size", &Node::get_output_size, R"(
                Returns the number of outputs from the node.

                :return: Number of outputs.
                :rtype: int
             )");
    node.def("get_output_element_type", Common::copy_result(&Node::get_output_element_type), py::arg("index"), R"(
                Returns the element type for output index

                :param index: Index of the output.
                :type index: int
                :return: Type of the output index
                :rtype: quorvix.Type
             )");
    node.def("get_output_shape", Common::copy_result(&Node::get_output_shape), py::arg("index"), R"(
                Returns the shape for output index

                :param index: Index of the output.
                :type index: int
                :return: Shape of the output index
                :rtype: quorvix.Shape
             )");
    node.def("get_output_partial_shape", Common::copy_result(&Node::get_output_partial_shape), py::arg("index"), R"(
                Returns the partial shape for output index

                :param index: Index of the output.
                :type index: int
                :return: PartialShape of the output index
                :rtype: quorvix.PartialShape
             )");
    // Returns the descriptor pointer itself, so the Python object shares the descriptor with the
    // node's output.
    node.def("get_output_tensor", &Node::get_output_tensor_ptr, py::arg("index"), R"(
                Returns the tensor for output index

                :param index: Index of the output.
                :type index: int
                :return: Tensor of the output index
                :rtype: quorvix._pyquorvix.DescriptorTensor
             )");
}

void add_identity(py::class_<qx::Node, NodePtr, PyNode>& node) {
    using qx::Node;
    node.def("get_type_name", &Node::get_type_name, R"(
                Returns Type's name from the node.

                :return: String representing Type's name.
                :rtype: str
             )");
    node.def("get_name", &Node::get_name, R"(
                Get the unique name of the node

                :return: Unique name of the node.
                :rtype: str
             )");
    node.def("get_friendly_name", &Node::get_friendly_name, R"(
                Gets the friendly name for a node. If no friendly name has
                been set via set_friendly_name then the node's unique name
                is returned.

                :return: Friendly name of the node.
                :rtype: str
             )");
    // The lambda's deduced return type drops any reference, so Python receives a copy of the type
    // info.
    node.def("get_type_info", [](const Node& self) { return self.get_type_info(); });
    node.def("set_friendly_name", &Node::set_friendly_name, py::arg("name"), R"(
                Sets a friendly name for a node. This does not overwrite the unique name
                of the node and is retrieved via get_friendly_name(). Used mainly for
                debugging. The friendly name may be set exactly once.

                :param name: Friendly name to set.
                :type name: str
             )");
}

void add_ports_and_runtime_info(py::class_<qx::Node, NodePtr, PyNode>& node) {
    using qx::Node;
    // The index is a size_t, so a negative Python integer fails argument conversion before the
    // node is called.
    node.def("input", [](Node& self, size_t index) { return self.input(index); },
             py::arg("input_index"), R"(
                A handle to the input_index input of this node.

                :param input_index: Index of Input.
                :type input_index: int
                :return: Input of this node.
                :rtype: quorvix.Input
             )");
    node.def("inputs", [](Node& self) { return self.inputs(); }, R"(
                A list containing a handle for each of this node's inputs, in order.

                :return: List of node's inputs.
                :rtype: list[quorvix.Input]
             )");
    node.def("output", [](Node& self, size_t index) { return self.output(index); },
             py::arg("output_index"), R"(
                A handle to the output_index output of this node.

                :param output_index: Index of Output.
                :type output_index: int
                :return: Output of this node.
                :rtype: quorvix.Output
             )");
    node.def("outputs", [](Node& self) { return self.outputs(); }, R"(
                A list containing a handle for each of this node's outputs, in order.

                :return: List of node's outputs.
                :rtype: list[quorvix.Output]
             )");

    // The accessor captures the node's shared pointer by value, so the node stays alive as long as
    // the accessor does.
    auto rt_info = [](const NodePtr& self) {
        return Common::owned_rt_map([self]() -> qx::AnyMap& { return self->get_rt_info(); });
    };
    // The method and the rt_info property below share the same lambda.
    node.def("get_rt_info", rt_info, R"(
                Returns RTMap which is a dictionary of user defined runtime info.

                :return: A dictionary of user defined data.
                :rtype: quorvix.RTMap
             )");
    node.def(
        "set_rt_info",
        [](Node& self, const py::object& value, const std::string& key) {
            // operator[] inserts the key or overwrites its value. Python passes value first, then
            // key.
            self.get_rt_info()[key] = Common::utils::any_from_py_object(value);
        },
        py::arg("value"), py::arg("key"), R"(
                Add a value to the runtime info.

                :param value: Value for the runtime info.
                :type value: Any
                :param key: String that defines a key in the runtime info dictionary.
                :type key: str
             )");
    // Two set_arguments overloads accept either a list of nodes or a list of outputs.
    node.def("set_argument", &Node::set_argument);
    node.def("set_arguments", py::overload_cast<const qx::NodeVector&>(&Node::set_arguments));
    node.def("set_arguments", py::overload_cast<const qx::OutputVector&>(&Node::set_arguments));

    // The shape is a view into the descriptor of the only output; it keeps that descriptor
    // alive, which outlives any change of the port it belongs to.
    node.def_property_readonly("shape", [](const Node& self) {
        // get_shape returns a reference, so no copy of the shape is made here.
        const qx::Shape& shape = self.get_shape();
        // The descriptor of output 0 is cast to Python so it can serve as the parent of the
        // returned view.
        const py::object descriptor = py::cast(self.get_output_tensor_ptr(0));
        // reference_internal ties the shape object's lifetime to the descriptor object, not to the
        // node.
        return py::cast(&shape, py::return_value_policy::reference_internal, descriptor);
    });
    node.def_property_readonly("name", &Node::get_name);
    node.def_property_readonly("rt_info", rt_info);
    // type_info is bound to the member directly, unlike get_type_info above, which returns a copy.
    node.def_property_readonly("type_info", &Node::get_type_info);
    // The property reads and writes through the same methods as get_friendly_name and
    // set_friendly_name.
    node.def_property("friendly_name", &Node::get_friendly_name, &Node::set_friendly_name);
}

void add_attributes_and_validation(py::class_<qx::Node, NodePtr, PyNode>& node) {
    using qx::Node;
    node.def("visit_attributes", &Node::visit_attributes);
    // A fresh dictionary is built on each call, so editing it does not change the node; use
    // set_attribute for that.
    node.def("get_attributes",
             [](const NodePtr& self) { return Common::util::DictAttributeSerializer(self).get_attributes(); });
    // Unlike the setters of __getattr__, a name the node does not have changes nothing quietly.
    node.def("set_attribute", &set_attribute);
    // Exposes the node's own validate-and-infer entry point as it is, with no docstring.
    node.def("constructor_validate_and_infer_types", &Node::constructor_validate_and_infer_types);
    node.def("validate_and_infer_types", &Node::validate_and_infer_types, R"(
                Verifies that attributes and inputs are consistent and computes output shapes and element types.
                Must be implemented by concrete child classes so that it can be run any number of times.

                Throws if the node is invalid.
             )");
}

}  // namespace

// Registers the class on module m. Each helper adds its methods to the same class object.
void regclass_graph_Node(py::module m) {
    // dynamic_attr gives each instance a __dict__. Attributes set from Python are then found by
    // normal lookup and never reach __getattr__.
    py::class_<qx::Node, NodePtr, PyNode> node(m, "Node", py::dynamic_attr());
    node.doc() = "quorvix.Node wraps qx::Node";

    add_operators(node);
    node.def("__repr__", &node_repr);
    // __getattr__ runs only after normal lookup fails, so bound methods such as get_name keep
    // priority over attribute accessors with the same name.
    node.def("__getattr__", &attribute_accessor);
    add_evaluation(node);
    add_inputs_and_outputs(node);
    add_identity(node);
    add_ports_and_runtime_info(node);
    add_attributes_and_validation(node);
}
