#pragma once
// qx::frontend::jax::NodeContext: what a translator (built in, or a user's extension through the
// base class) sees of one equation of a jaxpr.
//
// - Inputs come in the equation's order, every one a value (literals arrive as constants).
// - Parameters: the decoder gives each parameter as a list of constants, one per tuple of a
//   nested tuple (padding ((1, 1), (0, 0)) is two constants), a dtype as the string constant of
//   its element type's name. Read as an attribute, a parameter of one constant is its value (a
//   number, a string, or a vector of numbers); a dtype name read as element::Type is that type.
// - Sub-jaxprs (the body of a scan, the branches of a cond, the callee of a nested jit) are
//   graph decoders whose op type is the name of the parameter that holds them; a translator
//   converts one inline over values it gives, or as the body of a core sub-graph operation.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/core/model.hpp"
#include "quorvix/frontend/jax/decoder.hpp"
#include "quorvix/frontend/node_context.hpp"
#include "quorvix/op/parameter.hpp"

namespace qx::frontend::jax {

// Converts a graph decoder over the values given for its inputs; returns its outputs.
using GraphInliner = std::function<OutputVector(const JaxDecoder& graph, const OutputVector& inputs)>;

class NodeContext : public frontend::NodeContext {
public:
    NodeContext(std::shared_ptr<JaxDecoder> decoder, OutputVector inputs, GraphInliner inline_graph);
    ~NodeContext() override;

    size_t get_input_size() const override { return m_inputs.size(); }
    Output<Node> get_input(int idx) const override { return input(static_cast<size_t>(idx)); }
    Any get_values_from_const_input(int idx) const override;
    Any get_raw_attribute(const std::string& name) const override;
    Any adapt_value(const Any& data, const std::type_info& type) const override;

    // OpConversionFailure for an index past the inputs.
    Output<Node> input(size_t index) const;
    const OutputVector& inputs() const { return m_inputs; }
    size_t num_outputs() const { return m_decoder->num_outputs(); }
    element::Type output_type(size_t index) const;
    PartialShape output_shape(size_t index) const;

    // The parameter's constants; OpConversionFailure when the equation lacks it.
    OutputVector param(const std::string& name) const;
    bool has_param(const std::string& name) const;
    // The integers of constant `part` of a parameter (a scalar as a list of one).
    std::vector<int64_t> ints(const std::string& name, size_t part = 0) const;
    // The integers of a parameter of one part; the fallback when it is missing or None.
    std::vector<int64_t> ints_or(const std::string& name, std::vector<int64_t> fallback) const;
    // A parameter of one integer; the fallback when the equation lacks it.
    int64_t int_param(const std::string& name) const;
    int64_t int_param(const std::string& name, int64_t fallback) const;
    bool bool_param(const std::string& name, bool fallback) const;
    element::Type type_param(const std::string& name) const;

    // The sub-jaxpr held by the parameter `name`; the one at `index` for a tuple of them.
    std::shared_ptr<JaxDecoder> subgraph(const std::string& name, size_t index = 0) const;
    size_t subgraph_count(const std::string& name) const;
    OutputVector inline_graph(const JaxDecoder& graph, const OutputVector& inputs) const;

    // "primitive (output name)" for messages.
    std::string where() const;

private:
    std::vector<std::shared_ptr<JaxDecoder>> subgraphs(const std::string& name) const;

    std::shared_ptr<JaxDecoder> m_decoder;
    OutputVector m_inputs;
    GraphInliner m_inline;
};

// A body model: new parameters of the types and shapes of `like`, the results `build` makes of them.
std::shared_ptr<Model> model_of(const OutputVector& like, const std::function<OutputVector(const OutputVector&)>& build);

// "primitive (output name)" for messages.
std::string equation_name(const JaxDecoder& equation);

// The element type a JAX value's type answer describes (a Type, or a dtype name).
element::Type element_type_of(const Any& type);

}  // namespace qx::frontend::jax
