// Pattern nodes (AnyInput, WrapType, Or, Optional) and the pattern predicate functions.
//
// Operation types are given as text "<opset>.<type>" ("opset8.Abs"; any run of '.' and ':'
// separates the two) and resolved through the opset registry. Inputs are an Output, a Node (its
// default output), or a list of either; predicates a Python callable or a Predicate. None is
// refused as a node input and as a predicate (TypeError).

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "core/common.hpp"
#include "graph/passes/passes.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/pass/pattern/op/label.hpp"
#include "quorvix/pass/pattern/op/optional.hpp"
#include "quorvix/pass/pattern/op/or.hpp"
#include "quorvix/pass/pattern/op/wrap_type.hpp"
#include "quorvix/pass/pattern/predicates.hpp"
#include "utils/utils.hpp"

namespace {

namespace pattern = qx::pass::pattern;
using pattern::op::Predicate;
using NodePtr = std::shared_ptr<qx::Node>;
using Callable = py::typing::Callable<bool(const qx::Output<qx::Node>&)>;
using TypeNames = std::vector<std::string>;

// Splits the text at its first '.' or ':' and skips the whole run of separators, so "opset8::Abs"
// gives prefix 6, opset "opset8", rest 8 and type "Abs". Text with no separator, such as "opset8",
// becomes the opset name with an empty operation type. The type info is read from a newly created
// instance of that operation.
qx::DiscreteTypeInfo resolve_pattern_type(const std::string& text) {
    const size_t prefix = text.find_first_of(".:");
    const std::string opset_type = text.substr(0, prefix);
    // Without a separator the type starts at the end of the text, and if only separators follow
    // the prefix ("opset8."), rest is npos. Both cases give an empty operation type, which is then
    // checked by contains_type.
    const size_t rest = prefix == std::string::npos ? text.size() : text.find_first_not_of(".:", prefix);
    const std::string operation_type = rest == std::string::npos ? std::string() : text.substr(rest);
    const auto& opsets = qx::get_available_opsets();
    QX_ASSERT(opsets.count(opset_type), "Unsupported opset type: ", opset_type);
    // Calls the registry entry for the opset name to get the opset itself; the assertion above
    // guarantees that at() finds the entry.
    const qx::OpSet& m_opset = opsets.at(opset_type)();
    QX_ASSERT(m_opset.contains_type(operation_type), "Unrecognized operation type: ", operation_type);
    // Creates an operation only to read its type info, so every name must be constructible by the
    // opset.
    return m_opset.create(operation_type)->get_type_info();
}

// Resolves the names in order. The first unknown opset or type fails the whole list with the
// assertion's message, and an empty list gives an empty vector.
std::vector<qx::DiscreteTypeInfo> resolve_pattern_types(const TypeNames& texts) {
    std::vector<qx::DiscreteTypeInfo> types;
    for (const auto& text : texts)
        types.push_back(resolve_pattern_type(text));
    return types;
}

// Lets add_pattern_init handle a single name and a list the same way; a single name becomes a
// one-element vector.
std::vector<qx::DiscreteTypeInfo> types_of(const std::string& text) {
    return {resolve_pattern_type(text)};
}
std::vector<qx::DiscreteTypeInfo> types_of(const TypeNames& texts) {
    return resolve_pattern_types(texts);
}

// A null pointer, which is how Python None arrives as a node, raises TypeError; otherwise the node
// is returned unchanged.
NodePtr checked(const NodePtr& node) {
    if (!node)
        throw py::type_error("A pattern input cannot be None.");
    return node;
}

// Each overload turns its input form into an OutputVector so the make callbacks see a single type.
qx::OutputVector inputs_of(const qx::Output<qx::Node>& input) {
    return {input};
}
// A Node stands for its default output.
qx::OutputVector inputs_of(const NodePtr& input) {
    return {checked(input)->get_default_output()};
}
// A list of outputs is passed on as it is, with no None check.
qx::OutputVector inputs_of(const qx::OutputVector& inputs) {
    return inputs;
}
// Every node is checked before any conversion, so one None anywhere in the list fails the whole
// call.
qx::OutputVector inputs_of(const qx::NodeVector& inputs) {
    for (const auto& node : inputs)
        checked(node);
    return qx::as_output_vector(inputs);
}

Predicate predicate_of(const Callable& callable) {
    return Common::passes::predicate_from_callable(callable);
}
Predicate predicate_of(const Predicate& predicate) {
    return predicate;
}

// Tag type that marks an absent argument in the add_pattern_init template; it is not the Python
// None.
struct None {};

// Defines one __init__ overload of a pattern class from (types, inputs, predicate), where In or
// Pred may be None (the argument is left out). `make` builds the core node from the converted
// arguments.
template <class Class, class Types, class In, class Pred, class Make>
void add_pattern_init(Class& cls, Make make, const char* types_kw, const char* input_kw, const char* predicate_kw,
                      const std::string& doc) {
    const char* text = doc.c_str();  // the binding library keeps its own copy
    // if constexpr picks one of four signatures at compile time. An absent input list or predicate
    // reaches make as nullptr, so each make must supply its own default. Type names are resolved
    // on every construction, so opset errors appear when Python builds the object.
    if constexpr (std::is_same_v<In, None> && std::is_same_v<Pred, None>) {
        cls.def(py::init([make](const Types& types) { return make(types_of(types), nullptr, nullptr); }),
                py::arg(types_kw), text);
    } else if constexpr (std::is_same_v<In, None>) {
        cls.def(py::init([make](const Types& types, const Pred& predicate) {
                    // The converted predicate lives only for this call, and make gets its address.
                    // Both make lambdas in this file copy it before returning.
                    const Predicate core = predicate_of(predicate);
                    return make(types_of(types), nullptr, &core);
                }),
                py::arg(types_kw), py::arg(predicate_kw), text);
    } else if constexpr (std::is_same_v<Pred, None>) {
        cls.def(py::init([make](const Types& types, const In& input) {
                    // The inputs are converted before make runs, so a None node raises TypeError
                    // before any node is built.
                    const qx::OutputVector inputs = inputs_of(input);
                    return make(types_of(types), &inputs, nullptr);
                }),
                py::arg(types_kw), py::arg(input_kw), text);
    } else {
        // Inputs are converted before the predicate, so a None input fails before the callable's
        // signature is inspected.
        cls.def(py::init([make](const Types& types, const In& input, const Pred& predicate) {
                    const qx::OutputVector inputs = inputs_of(input);
                    const Predicate core = predicate_of(predicate);
                    return make(types_of(types), &inputs, &core);
                }),
                py::arg(types_kw), py::arg(input_kw), py::arg(predicate_kw), text);
    }
}

// Builds one reStructuredText parameter block; param_doc("pred", "function", "X") yields "\n
// :param pred: X\n    :type pred: function\n".
std::string param_doc(const char* name, const char* type, const char* text) {
    return std::string("\n    :param ") + name + ": " + text + "\n    :type " + name + ": " + type + "\n";
}

const char* type_text = "node type. For example: \"opset8.Abs\"";
const char* types_text = "node types. For example: [\"opset8.Abs\", \"opset8.Relu\"]";
const char* predicate_text = "Function that performs additional checks for matching.";

// Adds the input and predicate blocks only when their keyword is non-null. The list flags pick
// both the type text ("List[str]" or "str") and the wording.
std::string pattern_doc(const std::string& first_line, const char* types_kw, const char* input_kw,
                        const char* predicate_kw, bool list_types, bool list_inputs) {
    std::string doc = "\n    " + first_line + "\n" +
                      param_doc(types_kw, list_types ? "List[str]" : "str", list_types ? types_text : type_text);
    if (input_kw)
        doc += param_doc(input_kw, list_inputs ? "List[quorvix.Node]" : "quorvix.Node",
                         list_inputs ? "Sequence of input nodes." : "Node output or Node object.");
    if (predicate_kw)
        doc += param_doc(predicate_kw, "function", predicate_text);
    return doc;
}

template <class Types, class Class, class Make>
void add_wrap_type_forms(Class& cls, Make make, bool list) {
    // Keyword names differ between the two forms: a single name is "type_name" and a list is
    // "type_names". The predicate-only form also uses "pred" for a single name and "predicate" for
    // a list.
    const char* tk = list ? "type_names" : "type_name";
    const std::string what = list ? "node types" : "node type";
    const std::string single = list ? "input" : "input node";
    const std::string several = list ? "inputs" : "input nodes";
    // Captures tk and list by reference; it is used only while this function runs.
    const auto doc = [&](const std::string& line, const char* in, const char* pk, bool many) {
        return pattern_doc(line, tk, in, pk, list, many);
    };
    const char* pred_only_kw = list ? "predicate" : "pred";
    const std::string line_t = "Create WrapType with given " + what + ".";
    const std::string line_tp = "Create WrapType with given " + what + " and predicate.";
    const std::string line_ti = "Create WrapType with given " + what + " and " + single + ".";
    const std::string line_tip = "Create WrapType with given " + what + ", " + single + " and predicate.";
    const std::string line_tn = "Create WrapType with given " + what + " and " + several + ".";
    const std::string line_tnp = "Create WrapType with given " + what + ", " + several + " and predicate.";
    using Out = qx::Output<qx::Node>;
    // Registers fifteen constructors per call: types alone, types with a predicate (callable or
    // Predicate), one input (Output or Node), one input with a predicate, an input list (outputs
    // or nodes), and a list with a predicate. pybind11 tries overloads in registration order.
    add_pattern_init<Class, Types, None, None>(cls, make, tk, "", "", doc(line_t, nullptr, nullptr, false));
    add_pattern_init<Class, Types, None, Callable>(cls, make, tk, "", pred_only_kw,
                                                   doc(line_tp, nullptr, pred_only_kw, false));
    add_pattern_init<Class, Types, None, Predicate>(cls, make, tk, "", pred_only_kw,
                                                    doc(line_tp, nullptr, pred_only_kw, false));
    // Both single-input forms share the keyword "input", so the argument's type alone decides
    // between the Output form and the Node form.
    add_pattern_init<Class, Types, Out, None>(cls, make, tk, "input", "", doc(line_ti, "input", nullptr, false));
    add_pattern_init<Class, Types, NodePtr, None>(cls, make, tk, "input", "", doc(line_ti, "input", nullptr, false));
    const auto tip = doc(line_tip, "input", "predicate", false);
    add_pattern_init<Class, Types, Out, Callable>(cls, make, tk, "input", "predicate", tip);
    add_pattern_init<Class, Types, Out, Predicate>(cls, make, tk, "input", "predicate", tip);
    add_pattern_init<Class, Types, NodePtr, Callable>(cls, make, tk, "input", "predicate", tip);
    add_pattern_init<Class, Types, NodePtr, Predicate>(cls, make, tk, "input", "predicate", tip);
    // The list forms use the keyword "inputs" and document the type as List[quorvix.Node].
    const auto tn = doc(line_tn, "inputs", nullptr, true);
    add_pattern_init<Class, Types, qx::OutputVector, None>(cls, make, tk, "inputs", "", tn);
    add_pattern_init<Class, Types, qx::NodeVector, None>(cls, make, tk, "inputs", "", tn);
    const auto tnp = doc(line_tnp, "inputs", "predicate", true);
    add_pattern_init<Class, Types, qx::OutputVector, Callable>(cls, make, tk, "inputs", "predicate", tnp);
    add_pattern_init<Class, Types, qx::OutputVector, Predicate>(cls, make, tk, "inputs", "predicate", tnp);
    add_pattern_init<Class, Types, qx::NodeVector, Callable>(cls, make, tk, "inputs", "predicate", tnp);
    add_pattern_init<Class, Types, qx::NodeVector, Predicate>(cls, make, tk, "inputs", "predicate", tnp);
}

template <class Class, class Make>
void add_optional_forms(Class& cls, Make make) {
    using Out = qx::Output<qx::Node>;
    // Optional accepts only a list of type names, so a single type string has no form here even
    // though the doc lines say "node type".
    const char* tk = "type_names";
    const auto doc = [&](const std::string& line, const char* in, const char* pk, bool many) {
        return pattern_doc(line, tk, in, pk, true, many);
    };
    const std::string input_line = "Create Optional with the given node type and input node.";
    const std::string predicate_line = "Create Optional with the given node type and predicate.";
    const std::string both_line = "Create Optional with the given node type, input node and predicate.";
    // Fifteen forms, as for WrapType, but here the input forms are registered before the
    // predicate-only forms.
    add_pattern_init<Class, TypeNames, None, None>(cls, make, tk, "", "",
                                                   doc("Create Optional with the given node type.", nullptr,
                                                       nullptr, false));
    add_pattern_init<Class, TypeNames, Out, None>(cls, make, tk, "input", "", doc(input_line, "input", nullptr, false));
    add_pattern_init<Class, TypeNames, NodePtr, None>(cls, make, tk, "input", "",
                                                      doc(input_line, "input", nullptr, false));
    // The list forms reuse the single-input line; only the parameter block differs.
    add_pattern_init<Class, TypeNames, qx::OutputVector, None>(cls, make, tk, "inputs", "",
                                                               doc(input_line, "inputs", nullptr, true));
    add_pattern_init<Class, TypeNames, qx::NodeVector, None>(cls, make, tk, "inputs", "",
                                                             doc(input_line, "inputs", nullptr, true));
    const auto p = doc(predicate_line, nullptr, "predicate", false);
    add_pattern_init<Class, TypeNames, None, Callable>(cls, make, tk, "", "predicate", p);
    add_pattern_init<Class, TypeNames, None, Predicate>(cls, make, tk, "", "predicate", p);
    const auto ip = doc(both_line, "input", "predicate", false);
    add_pattern_init<Class, TypeNames, Out, Callable>(cls, make, tk, "input", "predicate", ip);
    add_pattern_init<Class, TypeNames, Out, Predicate>(cls, make, tk, "input", "predicate", ip);
    add_pattern_init<Class, TypeNames, NodePtr, Callable>(cls, make, tk, "input", "predicate", ip);
    add_pattern_init<Class, TypeNames, NodePtr, Predicate>(cls, make, tk, "input", "predicate", ip);
    const auto np = doc(both_line, "inputs", "predicate", true);
    add_pattern_init<Class, TypeNames, qx::OutputVector, Callable>(cls, make, tk, "inputs", "predicate", np);
    add_pattern_init<Class, TypeNames, qx::OutputVector, Predicate>(cls, make, tk, "inputs", "predicate", np);
    add_pattern_init<Class, TypeNames, qx::NodeVector, Callable>(cls, make, tk, "inputs", "predicate", np);
    add_pattern_init<Class, TypeNames, qx::NodeVector, Predicate>(cls, make, tk, "inputs", "predicate", np);
}

// AnyInput wraps Label. The bare form uses Label's default constructor, while the predicate forms
// pass a dynamic element type and a dynamic shape explicitly along with the predicate.
void regclass_AnyInput(py::module_ m) {
    using pattern::op::Label;
    py::class_<Label, std::shared_ptr<Label>, qx::Node> any_input(m, "AnyInput");
    any_input.doc() = "quorvix.passes.AnyInput wraps qx::pass::pattern::op::Label";
    const char* doc = R"(
    Create pattern AnyInput operation which is used to match any type of node.
    )";
    const char* predicate_doc = R"(
    Create pattern AnyInput operation which is used to match any type of node.

    :param predicate: Function that performs additional checks for matching.
    :type predicate: function
    )";
    any_input.def(py::init([] { return std::make_shared<Label>(); }), doc);
    // The callable form is registered before the Predicate form, and both take the keyword
    // "predicate".
    any_input.def(py::init([](const Callable& predicate) {
                      return std::make_shared<Label>(qx::element::dynamic, qx::PartialShape::dynamic(),
                                                     predicate_of(predicate));
                  }),
                  py::arg("predicate"), predicate_doc);
    any_input.def(py::init([](const Predicate& predicate) {
                      return std::make_shared<Label>(qx::element::dynamic, qx::PartialShape::dynamic(), predicate);
                  }),
                  py::arg("predicate"), predicate_doc);
    any_input.def("__repr__", &Common::class_name_repr);
}

void regclass_WrapType(py::module_ m) {
    using pattern::op::WrapType;
    py::class_<WrapType, std::shared_ptr<WrapType>, qx::Node> wrap_type(m, "WrapType");
    wrap_type.doc() = "quorvix.passes.WrapType wraps qx::pass::pattern::op::WrapType";
    // An absent predicate becomes a default-constructed Predicate, and absent inputs become an
    // empty vector. WrapType takes (types, predicate, inputs), which is why its make differs from
    // Optional's.
    const auto make = [](std::vector<qx::DiscreteTypeInfo> types, const qx::OutputVector* inputs,
                         const Predicate* predicate) {
        return std::make_shared<WrapType>(std::move(types), predicate ? *predicate : Predicate(),
                                          inputs ? *inputs : qx::OutputVector{});
    };
    // The single-name forms are registered first, then the list forms, all on one class, so a str
    // argument and a list argument select different overload sets.
    add_wrap_type_forms<std::string>(wrap_type, make, false);
    add_wrap_type_forms<TypeNames>(wrap_type, make, true);
    wrap_type.def("__repr__", &Common::class_name_repr);
}

void regclass_Or(py::module_ m) {
    using pattern::op::Or;
    py::class_<Or, std::shared_ptr<Or>, qx::Node> or_pattern(m, "Or");
    or_pattern.doc() = "quorvix.passes.Or wraps qx::pass::pattern::op::Or";
    const char* doc = R"(
    Create pattern Or operation which is used to match any of given inputs.

    :param inputs: Operation inputs.
    :type inputs: List[quorvix.Node]
    )";
    // Or takes only inputs, with no types and no predicate. The OutputVector form passes the list
    // through unchecked, while the NodeVector form rejects None nodes through inputs_of.
    or_pattern.def(py::init([](const qx::OutputVector& inputs) { return std::make_shared<Or>(inputs); }),
                   py::arg("inputs"), doc);
    or_pattern.def(py::init([](const qx::NodeVector& inputs) { return std::make_shared<Or>(inputs_of(inputs)); }),
                   py::arg("inputs"), doc);
    or_pattern.def("__repr__", &Common::class_name_repr);
}

void regclass_Optional(py::module_ m) {
    using pattern::op::Optional;
    py::class_<Optional, std::shared_ptr<Optional>, qx::Node> optional(m, "Optional");
    optional.doc() = "quorvix.passes.Optional wraps qx::pass::pattern::op::Optional";
    const auto make = [](std::vector<qx::DiscreteTypeInfo> types, const qx::OutputVector* inputs,
                         const Predicate* predicate) {
        // Optional takes (types, inputs, predicate), the reverse of WrapType's order for the last
        // two.
        return std::make_shared<Optional>(std::move(types), inputs ? *inputs : qx::OutputVector{},
                                          predicate ? *predicate : Predicate());
    };
    add_optional_forms(optional, make);
    optional.def("__repr__", &Common::class_name_repr);
}

// Exposes the core predicate factories under their own names with their own signatures.
void add_predicate_functions(py::module_ m) {
    m.def("consumers_count", &pattern::consumers_count);
    m.def("has_static_dim", &pattern::has_static_dim);
    m.def("has_static_dims", &pattern::has_static_dims);
    m.def("has_static_shape", &pattern::has_static_shape);
    m.def("has_static_rank", &pattern::has_static_rank);
    m.def("rank_equals", &pattern::rank_equals);
    m.def("rank_more_than", &pattern::rank_more_than);
    m.def("type_matches", &pattern::type_matches);
    m.def("type_matches_any", &pattern::type_matches_any);
    m.def("shape_matches", &pattern::shape_matches);
    // The Python dict is converted to the core's unordered map by a utility before attrs_match
    // sees it.
    m.def("attrs_match", [](const py::object& attrs) {
        return pattern::attrs_match(Common::utils::unordered_any_map_from_py_dict(attrs));
    });
}

}  // namespace

// Each class names qx::Node as its base, and pybind11 requires a base to be registered before a
// class that lists it, so Node must already be registered when this runs.
void regclass_passes_pattern_ops(py::module_ m) {
    regclass_AnyInput(m);
    regclass_WrapType(m);
    regclass_Or(m);
    regclass_Optional(m);
    add_predicate_functions(m);
}
