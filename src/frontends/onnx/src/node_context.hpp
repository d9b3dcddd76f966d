#pragma once
// What a translator sees of one ONNX node: its converted inputs, its attributes with defaults,
// and the operator-set version of its domain. Translators return one output per node output
// (fewer when the trailing outputs are optional and unused). Conversion extensions see the same
// object through qx::frontend::NodeContext: positional inputs (ONNX names no ports), attributes
// as held values (graphs and sparse tensors are not offered), element types read from
// TensorProto's type codes.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "graph_state.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/node_output.hpp"
#include "quorvix/frontend/body.hpp"
#include "quorvix/frontend/node_context.hpp"
#include "quorvix/op/parameter.hpp"

namespace qx::onnx_fe {

// A graph attribute converted into a body model (quorvix/frontend/body.hpp). Its parameters are
// the ones the translator gave for the graph's inputs, then one per outer value the body reads;
// its results are the graph's outputs in order.
using frontend::Body;
// For each input of a body graph: the body parameter, and the value its name stands for inside
// the body (the parameter itself, or something computed from it).
using BodyInputs = std::vector<std::pair<std::shared_ptr<op::v0::Parameter>, Output<Node>>>;
using BodyConverter = std::function<Body(const qx_onnx::GraphProto&, const BodyInputs&)>;

class NodeContext : public frontend::NodeContext {
public:
    NodeContext(const qx_onnx::NodeProto& node, int64_t opset, OutputVector inputs, const GraphState& graph)
        : frontend::NodeContext(node.op_type()),
          m_node(node),
          m_opset(opset),
          m_inputs(std::move(inputs)),
          m_graph(graph) {}
    ~NodeContext() override;

    // The view of conversion extensions.
    using frontend::NodeContext::get_input;
    using frontend::NodeContext::get_input_size;
    size_t get_input_size() const override { return input_size(); }
    Output<Node> get_input(int idx) const override;
    Any get_values_from_const_input(int idx) const override;
    Any get_raw_attribute(const std::string& name) const override;
    Any adapt_value(const Any& data, const std::type_info& type) const override;

    const qx_onnx::NodeProto& node() const { return m_node; }
    int64_t opset() const { return m_opset; }
    const GraphState& graph() const { return m_graph; }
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
    std::vector<std::string> get_strings(const std::string& name, std::vector<std::string> fallback = {}) const;
    std::shared_ptr<op::v0::Constant> get_tensor(const std::string& name) const;
    // OpConversionFailure when the node has no such graph attribute.
    const qx_onnx::GraphProto& get_graph(const std::string& name) const;
    // The graph attribute converted with the converter's rules; see Body.
    Body convert_body(const std::string& name, const BodyInputs& inputs) const;
    void set_body_converter(const BodyConverter* converter) { m_bodies = converter; }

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
    const BodyConverter* m_bodies = nullptr;
};

}  // namespace qx::onnx_fe
