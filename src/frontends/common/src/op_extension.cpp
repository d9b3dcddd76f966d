// The conversion code of operation extensions: target-name resolution, the attribute visitor and
// the two conversion functions. Every front end links this one copy.
#include "quorvix/frontend/extension/op.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "quorvix/core/node.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/frontend/node_context.hpp"

namespace qx::frontend {

// Explicit instantiations of the extension base for the common, TensorFlow and Paddle conversion
// extensions; the PyTorch one has its own constructor defined below.
template class OpExtensionBase<ConversionExtension>;
template class OpExtensionBase<tensorflow::ConversionExtension>;
template class OpExtensionBase<paddle::ConversionExtension>;

// Always returns at least one piece. For example, "opset8::Abs" on "::" finds the delimiter at 6,
// yields "opset8", resumes at 8 and ends with "Abs". A trailing delimiter yields an empty last
// piece, and text without the delimiter yields the whole text.
std::vector<std::string> split_by_delimiter(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t found; (found = text.find(delimiter, start)) != std::string::npos; start = found + delimiter.size())
        pieces.push_back(text.substr(start, found - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

// The map of available opsets is consulted first and its entry is called, so a key named "latest"
// would win over the fallback. Only an empty name, or "latest" when it is not a key, falls back to
// opset 16; anything else is reported through GeneralFailure.
const OpSet& get_opset_by_name(const std::string& opset_name) {
    const auto& opsets = get_available_opsets();
    if (const auto it = opsets.find(opset_name); it != opsets.end())
        return it->second();
    if (opset_name.empty() || opset_name == "latest")
        return get_opset16();
    GeneralFailure::create(__FILE__, __LINE__, "false", "Unsupported opset name: " + opset_name);
}

// The form is chosen by counting separators. Exactly two colons and no dot splits on "::"; no
// colon and exactly one dot splits on "."; neither keeps the whole text as the name in the
// "latest" opset. So "opset8.Abs" gives opset "opset8" and op "Abs", while "a::b::c" has four
// colons and is rejected before splitting.
std::shared_ptr<Node> create_node_by_type_name(const std::string& type_name) {
    const auto colons = std::count(type_name.begin(), type_name.end(), ':');
    const auto dots = std::count(type_name.begin(), type_name.end(), '.');
    const char* const expected = "Invalid Quorvix operation format, one of the next is expected:";
    std::string opset_name = "latest";
    std::string op_name = type_name;
    const char* delimiter = colons == 2 && dots == 0 ? "::" : colons == 0 && dots == 1 ? "." : nullptr;
    if (!delimiter && (colons != 0 || dots != 0))
        GeneralFailure::create(__FILE__, __LINE__, "false",
                               std::string(expected) + " \nopsetN::OpName or opsetN.OpName or OpName. " +
                                   "Provided operation format: " + type_name);
    if (delimiter) {
        const auto pieces = split_by_delimiter(type_name, delimiter);
        if (pieces.size() != 2)  // "opset8:Abs:" has two colons, but not together
            GeneralFailure::create(__FILE__, __LINE__, "false",
                                   std::string(expected) + "opsetN::OpName or opsetN.OpName or OpName. " +
                                       "Provided operation format: " + type_name);
        opset_name = pieces[0];
        op_name = pieces[1];
    }
    // The checks above test only the separators, so whether the operation exists is decided here,
    // against the resolved opset.
    const OpSet& opset = get_opset_by_name(opset_name);
    if (!opset.contains_type(op_name))
        GeneralFailure::create(__FILE__, __LINE__, "false",
                               "Quorvix opset doesn't contain operation with name " + op_name);
    return opset.create(op_name);
}

// The name is captured by value and resolved on every call, so an unknown opset or operation is
// reported when a node is converted, not when the extension is built.
std::function<std::shared_ptr<Node>()> node_creator(const std::string& qx_type_name) {
    return [qx_type_name]() { return create_node_by_type_name(qx_type_name); };
}

FWVisitor::~FWVisitor() = default;

// A fixed value for the attribute wins over the framework node. Otherwise the attribute is read
// under its mapped framework name, or under its own name when unmapped. An AssertFailure from the
// context is reported again with a note naming the framework attribute; other exceptions pass
// through.
void FWVisitor::on_adapter(const std::string& name, ValueAccessor<void>& adapter) {
    if (const auto value = m_attr_values_map.find(name); value != m_attr_values_map.end()) {
        adapter.set_as_any(value->second);
        return;
    }
    const auto mapped = m_attr_names_map.find(name);
    const std::string& fw_name = mapped != m_attr_names_map.end() ? mapped->second : name;
    try {
        adapter.set_as_any(m_context.get_raw_attribute(fw_name));
    } catch (const AssertFailure& e) {
        AssertFailure::create(__FILE__, __LINE__, "false", Exception::default_msg,
                              std::string(e.what()) + "\nValue for attribute \"" + fw_name +
                                  "\" is not set or mapping between framework and quorvix node attributes is "
                                  "incorrect.");
    }
}

FWVisitorInputAttributes::~FWVisitorInputAttributes() = default;

// Unlike FWVisitor, an attribute comes only from a fixed value or from the constant of a mapped
// input, never from a framework attribute of the same name; giving both mappings for one name, or
// neither, is an error.
void FWVisitorInputAttributes::on_adapter(const std::string& name, ValueAccessor<void>& adapter) {
    const auto value = m_attr_values_map.find(name);
    const auto input = m_attr_names_map.find(name);
    const bool is_value_found = value != m_attr_values_map.end();
    const bool is_name_mapping_found = input != m_attr_names_map.end();
    if (is_value_found && is_name_mapping_found)
        AssertFailure::create(__FILE__, __LINE__, "!(is_value_found && is_name_mapping_found)", Exception::default_msg,
                              "For attribute " + name +
                                  " both name mapping and value mapping are provided. The behavior for this case is "
                                  "undefined. Please leave only one mapping.");
    if (is_value_found)
        adapter.set_as_any(value->second);
    else if (is_name_mapping_found)
        adapter.set_as_any(constant_input(name, input->second));
    else
        AssertFailure::create(__FILE__, __LINE__, "false", Exception::default_msg,
                              "\nValue for attribute \"" + name +
                                  "\" is not set or mapping between framework and quorvix node attributes is "
                                  "incorrect.");
}

// The input must exist and fold to a constant; an input whose value is known only at run time
// gives an empty Any and is reported here.
Any FWVisitorInputAttributes::constant_input(const std::string& name, size_t index) const {
    const std::string& op_type = m_context.get_op_type();
    FRONT_END_OP_CONVERSION_CHECK(index < m_context.get_input_size(), op_type, ": the attribute \"", name,
                                  "\" is read from input ", index, ", but the node has ", m_context.get_input_size(),
                                  " inputs");
    // The index fits an int: checked when the mapping was made.
    Any value = m_context.get_values_from_const_input(static_cast<int>(index));
    FRONT_END_OP_CONVERSION_CHECK(!value.empty(), op_type, ": the attribute \"", name, "\" is read from input ", index,
                                  ", which has no constant value");
    return value;
}

namespace {

// The smallest mapped input index, after checking that each fits the context's input index.
size_t first_attribute_input(const std::map<std::string, size_t>& attr_names_map) {
    // Starts at the largest size_t, so an empty map puts no limit on the inputs passed to the
    // node.
    size_t first = std::numeric_limits<size_t>::max();
    for (const auto& [name, index] : attr_names_map) {
        // Indices above INT_MAX are rejected, since the context reads inputs by int;
        // constant_input relies on this check.
        if (index > static_cast<size_t>(INT_MAX))
            throw std::overflow_error("The input index " + std::to_string(index) + " of the attribute '" + name +
                                      "' is out of range: input indices go up to " + std::to_string(INT_MAX));
        first = std::min(first, index);
    }
    return first;
}

// The new operation over `inputs`, with its attributes set by `visitor` and its outputs inferred.
std::shared_ptr<Node> make_node(const std::function<std::shared_ptr<Node>()>& creator,
                                const OutputVector& inputs,
                                AttributeVisitor&& visitor) {
    auto node = creator();
    // Arguments are set before the attributes are visited, and both before validation, since type
    // inference reads inputs and attributes together.
    node->set_arguments(inputs);
    node->visit_attributes(visitor);
    node->validate_and_infer_types();
    return node;
}

}  // namespace

// The smallest mapped index is computed once, so an index out of int range fails when the
// extension is made rather than at each conversion.
OpConversionFunctionInputAttributes::OpConversionFunctionInputAttributes(
    const std::function<std::shared_ptr<Node>()>& op_creator,
    const std::map<std::string, size_t>& attr_names_map,
    const std::map<std::string, Any>& attr_values_map)
    : m_op_creator(op_creator),
      m_attr_names_map(attr_names_map),
      m_attr_values_map(attr_values_map),
      m_first_attr_input(first_attribute_input(attr_names_map)) {}

OutputVector OpConversionFunctionInputAttributes::operator()(const NodeContext& context) {
    if (!m_op_creator)
        throw std::bad_function_call();
    OutputVector inputs;
    // Only inputs before the first attribute input become arguments. With {"axis": 1} over three
    // inputs, input 0 is passed, input 1 is read as the attribute, and input 2 is dropped as well.
    for (size_t i = 0; i < context.get_input_size() && i < m_first_attr_input; ++i)
        inputs.push_back(context.get_input(static_cast<int>(i)));
    return make_node(m_op_creator, inputs, FWVisitorInputAttributes(context, m_attr_names_map, m_attr_values_map))
        ->outputs();
}

// The PyTorch extension maps attribute names to input indices, so its conversion reads attributes
// from constant inputs.
OpExtensionBase<pytorch::ConversionExtension>::OpExtensionBase(const std::string& qx_type_name,
                                                               const std::string& fw_type_name,
                                                               const std::map<std::string, size_t>& attr_names_map,
                                                               const std::map<std::string, Any>& attr_values_map)
    : pytorch::ConversionExtension(
          fw_type_name,
          CreatorFunction(OpConversionFunctionInputAttributes(node_creator(qx_type_name), attr_names_map,
                                                              attr_values_map))) {}
OpExtensionBase<pytorch::ConversionExtension>::~OpExtensionBase() = default;

// Delegates with an empty domain string.
onnx::OpExtension::OpExtension(const std::string& qx_type_name,
                               const std::string& fw_type_name,
                               const std::map<std::string, std::string>& attr_names_map,
                               const std::map<std::string, Any>& attr_values_map)
    : OpExtension(qx_type_name, fw_type_name, "", attr_names_map, attr_values_map) {}
onnx::OpExtension::OpExtension(const std::string& qx_type_name,
                               const std::string& fw_type_name,
                               const std::string& fw_domain,
                               const std::map<std::string, std::string>& attr_names_map,
                               const std::map<std::string, Any>& attr_values_map)
    : ConversionExtension(fw_type_name, fw_domain,
                          CreatorFunction(OpConversionFunction(node_creator(qx_type_name), attr_names_map,
                                                               attr_values_map))) {}
onnx::OpExtension::~OpExtension() = default;

OutputVector OpConversionFunction::operator()(const NodeContext& context) {
    if (!m_op_creator)
        throw std::bad_function_call();
    // Every input is passed in order, and attributes come from the framework node through
    // FWVisitor.
    OutputVector inputs;
    for (size_t i = 0; i < context.get_input_size(); ++i)
        inputs.push_back(context.get_input(static_cast<int>(i)));
    return make_node(m_op_creator, inputs, FWVisitor(context, m_attr_names_map, m_attr_values_map))->outputs();
}

NamedOutputs OpConversionFunctionNamed::operator()(const NodeContext& context) {
    if (!m_op_creator)
        throw std::bad_function_call();
    OutputVector inputs;
    // Inputs are flattened in the order of m_in_names_vec, each name's ports in index order; a
    // name with no ports contributes nothing.
    for (const auto& name : m_in_names_vec)
        for (size_t i = 0; i < context.get_input_size(name); ++i)
            inputs.push_back(context.get_input(name, static_cast<int>(i)));
    const auto node = make_node(m_op_creator, inputs, FWVisitor(context, m_attr_names_map, m_attr_values_map));
    // Output i is stored under the name at position i, so the name list must match the node's
    // output count exactly.
    if (m_out_names_vec.size() != node->get_output_size()) {
        std::ostringstream message;
        message << "each output should has a name, names number: " << m_out_names_vec.size()
                << ", output size: " << node->get_output_size();
        AssertFailure::create(__FILE__, __LINE__, "m_out_names_vec.size() == node->get_output_size()",
                              Exception::default_msg, message.str());
    }
    NamedOutputs outputs;
    // A name listed twice collects the outputs at each of its positions, in order, under that one
    // key.
    for (size_t i = 0; i < node->get_output_size(); ++i)
        outputs[m_out_names_vec[i]].push_back(node->output(i));
    return outputs;
}

}  // namespace qx::frontend
