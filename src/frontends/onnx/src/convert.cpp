// From a GraphState to a core model: parameters for inputs, constants for initializers and set
// values (made when first read), one translation per node in file order, results for outputs.
// A node without a translator that calls a function (a model-local one or a standard operator's
// body) is expanded into the body's nodes. Body graphs of If, Loop and Scan are converted by a
// converter of their own whose unknown names are looked up in the enclosing graph: such an outer
// value becomes a body parameter (constants are copied into the body instead). Sequences that a
// graph's results read are stacked once the graph is converted (sequence.hpp). What is not
// translated goes to the shared framework-node fallback, and bodies are assembled by the shared
// body scope (quorvix/frontend/framework_fallback.hpp, quorvix/frontend/body.hpp).
#include "convert.hpp"

#include <algorithm>
#include <set>

#include "extension_dispatch.hpp"
#include "functions.hpp"
#include "node_context.hpp"
#include "quorvix/core/node_validation.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "sequence.hpp"

namespace qx::onnx_fe {

OnnxFrameworkNode::OnnxFrameworkNode(const OutputVector& inputs,
                                     std::shared_ptr<const GraphState> graph,
                                     const qx_onnx::NodeProto& node,
                                     int64_t opset)
    : FrameworkNode(inputs, static_cast<size_t>(node.output_size()), node.op_type(), node.domain()),
      m_graph(std::move(graph)),
      m_node(node),
      m_opset(opset) {}

OnnxFrameworkNode::~OnnxFrameworkNode() = default;

std::shared_ptr<Node> OnnxFrameworkNode::clone_with_new_inputs(const OutputVector& inputs) const {
    auto clone = std::make_shared<OnnxFrameworkNode>(inputs, m_graph, m_node, m_opset);
    clone->given_inputs = given_inputs;
    copy_into(*clone);
    return clone;
}

namespace {

using Opsets = std::map<std::string, int64_t>;

// Function calls nest at most this deep (a function may not call itself).
constexpr int max_call_depth = 64;

int64_t opset_of(const Opsets& opsets, const std::string& domain) {
    const auto it = opsets.find(plain_domain(domain));
    return it == opsets.end() ? 1 : it->second;
}

std::string node_name(const qx_onnx::NodeProto& node) {
    return !node.name().empty() ? node.name() : node.output_size() ? node.output(0) : "";
}

// The node's outputs by the conversion that serves it; none when nothing serves it, in decode
// mode, or when its conversion fails in partial mode.
OutputVector translate(const NodeContext& ctx,
                       const frontend::FrameworkFallback& fallback,
                       const frontend::ExtensionHolder* extensions) {
    if (!fallback.translates())
        return {};
    const auto outputs = fallback.attempt([&] {
        const auto conversion = find_conversion(extensions, ctx);
        return conversion ? conversion.translator(ctx) : OutputVector{};
    });
    return outputs.value_or(OutputVector{});
}

// The names of the node's attributes that a framework node carries as text: numbers, strings and
// lists of them (tensors and graphs stay in the ONNX node it keeps).
std::vector<std::string> plain_attributes(const qx_onnx::NodeProto& node) {
    using A = qx_onnx::AttributeProto;
    std::vector<std::string> names;
    for (const auto& attr : node.attribute())
        if (attr.type() == A::INT || attr.type() == A::FLOAT || attr.type() == A::STRING || attr.type() == A::INTS ||
            attr.type() == A::FLOATS || attr.type() == A::STRINGS)
            names.push_back(attr.name());
    return names;
}

void report_steps(const frontend::ExtensionHolder* extensions, size_t completed, size_t total) {
    if (extensions)
        extensions->report_steps(completed, total);
}

class Converter {
public:
    Converter(std::shared_ptr<const GraphState> graph,
              frontend::FrameworkFallback& fallback,
              const frontend::ExtensionHolder* extensions,
              Opsets opsets,
              Converter* parent = nullptr,
              int depth = 0)
        : m_graph(std::move(graph)),
          m_fallback(fallback),
          m_extensions(extensions),
          m_opsets(std::move(opsets)),
          m_parent(parent),
          m_depth(depth) {}

    std::shared_ptr<Model> run() {
        const auto& g = *m_graph;
        ParameterVector parameters;
        for (const auto& name : g.inputs) {
            const auto type = g.types.count(name) ? g.types.at(name) : element::dynamic;
            const auto shape = g.shapes.count(name) ? g.shapes.at(name) : PartialShape::dynamic();
            auto parameter = std::make_shared<op::v0::Parameter>(type, shape);
            parameter->set_friendly_name(name);
            name_tensor(parameter->output(0), name);
            m_tensors[name] = parameter->output(0);
            m_named.insert(parameter.get());
            parameters.push_back(parameter);
        }
        for (size_t i = 0; i < g.nodes.size(); ++i) {
            convert_node(*g.nodes[i], m_opsets, m_depth);
            report_steps(m_extensions, i + 1, g.nodes.size());
        }
        m_fallback.check_complete();
        ResultVector results;
        for (const auto& name : g.outputs) {
            const auto value = tensor(name, "the model output");
            auto result = std::make_shared<op::v0::Result>(value);
            result->set_friendly_name(name);
            results.push_back(result);
        }
        return std::make_shared<Model>(results, parameters, g.proto->graph().name());
    }

    // A body graph: its inputs stand for the given values, its outputs become the results.
    Body run_body(const BodyInputs& inputs) {
        const auto& graph = *m_graph->body;
        ParameterVector parameters;
        for (size_t i = 0; i < inputs.size(); ++i) {
            m_tensors[graph.input(static_cast<int>(i)).name()] = inputs[i].second;
            parameters.push_back(inputs[i].first);
        }
        for (const auto* node : m_graph->nodes)
            convert_node(*node, m_opsets, m_depth);
        ResultVector results;
        for (const auto& name : m_graph->outputs)
            results.push_back(std::make_shared<op::v0::Result>(tensor(name, "the body output")));
        return m_outer.make_body(parameters, results, graph.name());
    }

    // One node on the given inputs; empty when it cannot be translated (its operator is then
    // among the fallback's unconverted ones).
    OutputVector run_node(const qx_onnx::NodeProto& node, const OutputVector& inputs) {
        for (int i = 0; i < node.input_size(); ++i)
            if (!node.input(i).empty())
                m_tensors[node.input(i)] = inputs.at(static_cast<size_t>(i));
        const size_t kept = m_fallback.kept();
        convert_node(node, m_opsets, m_depth);
        if (m_fallback.kept() != kept)
            return {};
        OutputVector outputs;
        for (const auto& name : node.output())
            outputs.push_back(name.empty() ? Output<Node>() : m_tensors.at(name));
        return outputs;
    }

private:
    void name_tensor(const Output<Node>& value, const std::string& name) {
        TensorNames names{name};
        if (const auto it = m_graph->extra_names.find(name); it != m_graph->extra_names.end())
            names.insert(it->second.begin(), it->second.end());
        value.get_tensor().add_names(names);
    }

    // The value of a tensor: converted already, a constant made now, or (in a body) a value of
    // the enclosing graph.
    Output<Node> tensor(const std::string& name, const std::string& reader) {
        if (const auto it = m_tensors.find(name); it != m_tensors.end())
            return it->second;
        std::shared_ptr<op::v0::Constant> constant;
        if (const auto it = m_graph->values.find(name); it != m_graph->values.end())
            constant = it->second;
        else if (const auto init = m_graph->initializers.find(name); init != m_graph->initializers.end())
            constant = make_constant(*init->second, *m_graph);
        if (!constant && m_parent)
            return m_tensors[name] = outer_value(name, reader);
        FRONT_END_GENERAL_CHECK(constant, reader, " reads the tensor '", name, "', which no input, initializer or node provides");
        constant->set_friendly_name(name);
        name_tensor(constant->output(0), name);
        m_named.insert(constant.get());
        return m_tensors[name] = constant->output(0);
    }

    Output<Node> outer_value(const std::string& name, const std::string& reader) {
        return m_outer.outer_value(m_parent->tensor(name, reader), name);
    }

    void convert_node(const qx_onnx::NodeProto& node, const Opsets& opsets, int depth) {
        OutputVector inputs;
        std::vector<bool> given;
        for (const auto& name : node.input()) {
            given.push_back(!name.empty());
            inputs.push_back(name.empty() ? Output<Node>() : tensor(name, describe(node)));
        }
        const int64_t opset = opset_of(opsets, node.domain());
        NodeContext ctx(node, opset, inputs, *m_graph);
        const BodyConverter bodies = [&](const qx_onnx::GraphProto& graph, const BodyInputs& body_inputs) {
            Body body = Converter(read_body(*m_graph, graph), m_fallback, m_extensions, opsets, this, depth)
                            .run_body(body_inputs);
            materialize(body.model);
            return body;
        };
        ctx.set_body_converter(&bodies);
        OutputVector outputs = translate(ctx, m_fallback, m_extensions);
        if (outputs.empty() && m_fallback.translates()) {
            if (const auto* function = find_function(*m_graph, node, opset))
                if (expand(node, *function, opsets, depth))
                    return;
        }
        if (outputs.empty()) {
            OutputVector present;
            for (const auto& input : inputs)
                if (input.get_node())
                    present.push_back(input);
            auto kept = std::make_shared<OnnxFrameworkNode>(present, m_graph, node, opset);
            kept->given_inputs = given;
            kept->set_attrs(frontend::attributes_as_text(ctx, plain_attributes(node)));
            outputs = m_fallback.keep((node.domain().empty() ? "" : node.domain() + ".") + node.op_type(), kept);
        }
        if (!outputs.empty() && outputs[0].get_node() && !m_named.count(outputs[0].get_node())) {
            outputs[0].get_node()->set_friendly_name(node_name(node));
            m_named.insert(outputs[0].get_node());
        }
        for (int i = 0; i < node.output_size(); ++i) {
            const auto& name = node.output(i);
            if (name.empty() || m_graph->values.count(name))
                continue;  // a value set on the tensor replaces what the node computes
            FRONT_END_OP_CONVERSION_CHECK(static_cast<size_t>(i) < outputs.size() && outputs[i].get_node(),
                                          describe(node), ": the output '", name, "' is not supported");
            name_tensor(outputs[i], name);
            m_tensors[name] = outputs[i];
        }
    }

    // Whether `name` already stands for a value here or in an enclosing graph.
    bool known(const std::string& name) const {
        return m_tensors.count(name) || m_graph->is_source(name) || (m_parent && m_parent->known(name));
    }

    // The body's nodes under a prefix that no value in reach uses yet.
    std::vector<qx_onnx::NodeProto> body_nodes(const qx_onnx::NodeProto& node, const qx_onnx::FunctionProto& function) {
        const std::set<std::string> outputs(node.output().begin(), node.output().end());
        for (int attempt = 0;; ++attempt) {
            std::string prefix = node_name(node);
            if (attempt)
                prefix.append("#").append(std::to_string(attempt));
            auto nodes = expand_call(function, node, prefix);
            const bool clashes = std::any_of(nodes.begin(), nodes.end(), [&](const qx_onnx::NodeProto& inner) {
                return std::any_of(inner.output().begin(), inner.output().end(), [&](const std::string& name) {
                    return !outputs.count(name) && known(name);
                });
            });
            if (!clashes)
                return nodes;
        }
    }

    // The call's outputs are the outputs of the body's nodes, which carry the call's names. A body
    // with a node that stays unconverted is undone: the call stays one framework node (and the
    // body's missing operators stay named among the unconverted ones).
    bool expand(const qx_onnx::NodeProto& node, const qx_onnx::FunctionProto& function, const Opsets& opsets, int depth) {
        FRONT_END_GENERAL_CHECK(depth < max_call_depth, describe(node), " nests function calls deeper than ",
                                max_call_depth);
        const auto body_opsets = function_opsets(function, opsets);
        const size_t kept = m_fallback.kept();
        const auto nodes = body_nodes(node, function);
        for (const auto& inner : nodes)
            convert_node(inner, body_opsets, depth + 1);
        if (m_fallback.kept() != kept) {
            for (const auto& inner : nodes)
                for (const auto& name : inner.output())
                    m_tensors.erase(name);
            return false;
        }
        for (const auto& name : node.output())
            FRONT_END_OP_CONVERSION_CHECK(name.empty() || m_tensors.count(name) || m_graph->values.count(name),
                                          describe(node), ": its function does not compute the output '", name, "'");
        return true;
    }

    std::shared_ptr<const GraphState> m_graph;
    frontend::FrameworkFallback& m_fallback;  // the whole conversion's, bodies and functions included
    const frontend::ExtensionHolder* m_extensions;
    Opsets m_opsets;
    Converter* m_parent;
    int m_depth;
    std::map<std::string, Output<Node>> m_tensors;
    std::set<const Node*> m_named;
    frontend::BodyScope m_outer;  // in a body: the values of the enclosing graph it reads
};

}  // namespace

std::shared_ptr<Model> convert_graph(const std::shared_ptr<const GraphState>& graph,
                                     Mode mode,
                                     const frontend::ExtensionHolder* extensions) {
    frontend::FrameworkFallback fallback(mode);
    const auto model = Converter(graph, fallback, extensions, graph->opsets).run();
    materialize(model);
    return model;
}

void convert_framework_nodes(const std::shared_ptr<Model>& model, const frontend::ExtensionHolder* extensions) {
    std::vector<std::shared_ptr<OnnxFrameworkNode>> framework_nodes;
    for (const auto& node : model->get_ordered_ops())
        if (auto kept = std::dynamic_pointer_cast<OnnxFrameworkNode>(node))
            framework_nodes.push_back(std::move(kept));
    frontend::FrameworkFallback fallback(Mode::full);
    for (size_t n = 0; n < framework_nodes.size(); ++n) {
        if (n > 0)  // progress after each node, the last one reported below
            report_steps(extensions, n, framework_nodes.size());
        const auto& kept = framework_nodes[n];
        OutputVector inputs;
        size_t next = 0;
        for (const bool given : kept->given_inputs)
            inputs.push_back(given ? kept->input_value(next++) : Output<Node>());
        auto opsets = kept->graph()->opsets;
        opsets[plain_domain(kept->onnx_node().domain())] = kept->opset();
        Converter converter(kept->graph(), fallback, extensions, opsets);
        const OutputVector outputs = converter.run_node(kept->onnx_node(), inputs);
        if (outputs.size() < kept->get_output_size())
            continue;
        for (size_t i = 0; i < kept->get_output_size(); ++i)
            if (outputs[i].get_node())
                kept->output(i).replace(outputs[i]);
    }
    if (!framework_nodes.empty())
        report_steps(extensions, framework_nodes.size(), framework_nodes.size());
    fallback.check_complete();
    model->validate_nodes_and_infer_types();
}

}  // namespace qx::onnx_fe
