/*
 * Implements the JAX node context over one equation's decoder and the values already converted for
 * its inputs. Parameters are fetched from the decoder on each call as lists of constants and read
 * back by folding them; sub-jaxprs are found by walking the equation's own decoder, and converting
 * one goes to the inliner the graph converter passed in. The same readings back the generic
 * attribute interface, so an extension's visitor sees parameters as numbers, strings, vectors or
 * element types.
 */
#include "node_context.hpp"

#include <algorithm>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/frontend/translation.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/result.hpp"

namespace qx::frontend::jax {

// A JAX type answer is either an element::Type or a type name string; anything else becomes
// element::dynamic.
element::Type element_type_of(const Any& type) {
    if (type.is<element::Type>())
        return type.as<element::Type>();
    if (type.is<std::string>())
        return element::Type(type.as<std::string>());
    return element::dynamic;
}

// The body's parameters copy each like value's element type and partial shape, so like only
// supplies types; build receives the new parameters, not the like values.
std::shared_ptr<Model> model_of(const OutputVector& like, const std::function<OutputVector(const OutputVector&)>& build) {
    ParameterVector parameters;
    for (const auto& value : like)
        parameters.push_back(std::make_shared<op::v0::Parameter>(value.get_element_type(), value.get_partial_shape()));
    ResultVector results;
    for (const auto& output : build(OutputVector(parameters.begin(), parameters.end())))
        results.push_back(std::make_shared<op::v0::Result>(output));
    return std::make_shared<Model>(results, parameters);
}

// The base is built from decoder->get_op_type() before m_decoder takes the pointer by move, so the
// decoder must not be null.
NodeContext::NodeContext(std::shared_ptr<JaxDecoder> decoder, OutputVector inputs, GraphInliner inline_graph)
    : frontend::NodeContext(decoder->get_op_type()),
      m_decoder(std::move(decoder)),
      m_inputs(std::move(inputs)),
      m_inline(std::move(inline_graph)) {}

NodeContext::~NodeContext() = default;

std::string equation_name(const JaxDecoder& equation) {
    const std::string name = equation.num_outputs() ? equation.get_output_name(0) : std::string();
    return equation.get_op_type() + (name.empty() ? "" : " (" + name + ")");
}

std::string NodeContext::where() const { return equation_name(*m_decoder); }

Output<Node> NodeContext::input(size_t index) const {
    FRONT_END_OP_CONVERSION_CHECK(index < m_inputs.size(), where(), ": input ", index, " is missing");
    return m_inputs[index];
}

element::Type NodeContext::output_type(size_t index) const {
    return element_type_of(m_decoder->get_output_type(index));
}

PartialShape NodeContext::output_shape(size_t index) const { return m_decoder->get_output_shape(index); }

bool NodeContext::has_param(const std::string& name) const {
    // The names are copied because the decoder's reference stays valid only until the same call is
    // made again.
    const std::vector<std::string> names = m_decoder->get_param_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

OutputVector NodeContext::param(const std::string& name) const {
    FRONT_END_OP_CONVERSION_CHECK(has_param(name), where(), " has no parameter ", name);
    return m_decoder->get_named_param_as_constant(name);
}

// part selects one tuple of a nested parameter: for padding ((1, 1), (0, 0)), part 1 gives {0, 0}.
std::vector<int64_t> NodeContext::ints(const std::string& name, size_t part) const {
    const OutputVector parts = param(name);
    FRONT_END_OP_CONVERSION_CHECK(part < parts.size(), where(), ": parameter ", name, " has no part ", part);
    const auto constant = util::get_constant_from_source(parts[part]);
    FRONT_END_OP_CONVERSION_CHECK(constant, where(), ": parameter ", name, " is not a constant");
    return constant->cast_vector<int64_t>();
}

std::vector<int64_t> NodeContext::ints_or(const std::string& name, std::vector<int64_t> fallback) const {
    // A missing parameter, or one with no constants as for None, gives the fallback; otherwise
    // only part 0 is read.
    return has_param(name) && !param(name).empty() ? ints(name) : fallback;
}

int64_t NodeContext::int_param(const std::string& name) const {
    const auto values = ints(name);
    FRONT_END_OP_CONVERSION_CHECK(values.size() == 1, where(), ": parameter ", name, " must be one integer");
    return values[0];
}

int64_t NodeContext::int_param(const std::string& name, int64_t fallback) const {
    // The fallback is wrapped as a one-element list, so a missing parameter passes the size check;
    // a present one must still hold exactly one integer.
    const auto values = ints_or(name, {fallback});
    FRONT_END_OP_CONVERSION_CHECK(values.size() == 1, where(), ": parameter ", name, " must be one integer");
    return values[0];
}

bool NodeContext::bool_param(const std::string& name, bool fallback) const {
    return int_param(name, fallback ? 1 : 0) != 0;
}

element::Type NodeContext::type_param(const std::string& name) const {
    return get_attribute<element::Type>(name);
}

std::vector<std::shared_ptr<JaxDecoder>> NodeContext::subgraphs(const std::string& name) const {
    std::vector<std::shared_ptr<JaxDecoder>> found;
    // Keeps, in visiting order, each sub-decoder whose op type equals the parameter name;
    // subgraph's index counts within that order.
    for (auto& graph : visited_decoders(*m_decoder, where()))
        if (graph->get_op_type() == name)
            found.push_back(std::move(graph));
    return found;
}

size_t NodeContext::subgraph_count(const std::string& name) const { return subgraphs(name).size(); }

std::shared_ptr<JaxDecoder> NodeContext::subgraph(const std::string& name, size_t index) const {
    auto found = subgraphs(name);
    FRONT_END_OP_CONVERSION_CHECK(index < found.size(), where(), " has no sub-jaxpr ", name, " ", index);
    return found[index];
}

OutputVector NodeContext::inline_graph(const JaxDecoder& graph, const OutputVector& inputs) const {
    return m_inline(graph, inputs);
}

// A negative idx becomes a huge size_t and gives an empty Any, as does an input past the end or
// one that does not fold to a constant.
Any NodeContext::get_values_from_const_input(int idx) const {
    const auto index = static_cast<size_t>(idx);
    return index < m_inputs.size() ? constant_value(m_inputs[index]) : Any();
}

// Reads only a parameter of exactly one constant. A constant of a single string gives that
// std::string, and any other constant goes through constant_value. A missing or multi-part
// parameter gives an empty Any.
Any NodeContext::get_raw_attribute(const std::string& name) const {
    if (!has_param(name))
        return {};
    const OutputVector parts = m_decoder->get_named_param_as_constant(name);
    if (parts.size() != 1)
        return {};
    const auto constant = util::get_constant_from_source(parts[0]);
    if (constant && constant->get_element_type() == element::string) {
        const auto strings = constant->get_value_strings();
        return strings.size() == 1 ? Any(strings[0]) : Any();
    }
    return constant_value(parts[0]);
}

// Only a string asked for as element::Type is converted, turning a dtype name into its type; every
// other value is returned as given.
Any NodeContext::adapt_value(const Any& data, const std::type_info& type) const {
    if (type == typeid(element::Type) && data.is<std::string>())
        return element::Type(data.as<std::string>());
    return data;
}

}  // namespace qx::frontend::jax
