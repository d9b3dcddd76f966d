#pragma once
// What a translator sees of one ONNX node: its converted inputs, its attributes with defaults,
// and the operator-set version of its domain. Translators return one output per node output
// (fewer when the trailing outputs are optional and unused).

#include <map>
#include <string>
#include <vector>

#include "graph_state.hpp"
#include "quorvix/core/node_output.hpp"

namespace qx::onnx_fe {

class NodeContext {
public:
    NodeContext(const qx_onnx::NodeProto& node, int64_t opset, OutputVector inputs, const GraphState& graph)
        : m_node(node), m_opset(opset), m_inputs(std::move(inputs)), m_graph(graph) {}

    const qx_onnx::NodeProto& node() const { return m_node; }
    int64_t opset() const { return m_opset; }
    size_t input_size() const { return m_inputs.size(); }
    const OutputVector& inputs() const { return m_inputs; }
    // Present: given and not omitted with an empty name.
    bool has_input(size_t index) const { return index < m_inputs.size() && m_inputs[index].get_node(); }
    // OpConversionFailure for a required input that is missing.
    const Output<Node>& input(size_t index) const;

    bool has_attr(const std::string& name) const { return find(name) != nullptr; }
    int64_t get_int(const std::string& name, int64_t fallback) const;
    float get_float(const std::string& name, float fallback) const;
    std::string get_string(const std::string& name, const std::string& fallback) const;
    std::vector<int64_t> get_ints(const std::string& name, std::vector<int64_t> fallback = {}) const;
    std::vector<float> get_floats(const std::string& name, std::vector<float> fallback = {}) const;
    std::shared_ptr<op::v0::Constant> get_tensor(const std::string& name) const;

    // The values of an input that folds to a constant; OpConversionFailure otherwise.
    std::vector<int64_t> constant_ints(size_t index) const;
    // "Node 'name' (OpType)" for messages.
    std::string where() const;

private:
    const qx_onnx::AttributeProto* find(const std::string& name) const;

    const qx_onnx::NodeProto& m_node;
    int64_t m_opset;
    OutputVector m_inputs;
    const GraphState& m_graph;
};

using Translator = OutputVector (*)(const NodeContext&);

// The translator of an operator of the default domain, or nullptr.
Translator find_translator(const std::string& domain, const std::string& op_type);

// Helpers the translators share.
Output<Node> i64_const(const std::vector<int64_t>& values);
Output<Node> i64_scalar(int64_t value);
Output<Node> scalar_like(const Output<Node>& like, double value);

}  // namespace qx::onnx_fe
