// From a GraphState to a core model: parameters for inputs, constants for initializers and set
// values (made when first read), one translation per node in file order, results for outputs.
#include "convert.hpp"

#include <set>
#include <sstream>

#include "extension_dispatch.hpp"
#include "node_context.hpp"
#include "quorvix/core/node_validation.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"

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

std::string describe(const qx_onnx::NodeProto& node) {
    return "Node '" + node.name() + "' (" + (node.domain().empty() ? "" : node.domain() + ".") + node.op_type() + ")";
}

int64_t opset_of(const GraphState& graph, const std::string& domain) {
    const auto it = graph.opsets.find(domain == "ai.onnx" ? "" : domain);
    return it == graph.opsets.end() ? 1 : it->second;
}

// Runs the node's translator; nullopt-like empty result when none exists or, in partial mode,
// when it fails. Errors of the core's checks become OpValidationFailure naming the node.
OutputVector translate(const NodeContext& ctx, Mode mode, const frontend::ExtensionHolder* extensions) {
    if (extensions && mode != Mode::decode) {
        try {
            if (auto converted = convert_by_extension(*extensions, ctx))
                return *converted;
        } catch (const frontend::OpConversionFailure&) {
            if (mode == Mode::partial)
                return {};
            throw;
        }
    }
    const auto translator = mode == Mode::decode ? nullptr : find_translator(ctx.node().domain(), ctx.node().op_type());
    if (!translator)
        return {};
    try {
        return translator(ctx);
    } catch (const frontend::OpConversionFailure&) {
        if (mode == Mode::partial)
            return {};
        throw;
    } catch (const frontend::GeneralFailure&) {
        throw;
    } catch (const Exception& e) {
        if (mode == Mode::partial)
            return {};
        FRONT_END_OP_VALIDATION_CHECK(false, describe(ctx.node()), " cannot be converted:\n", e.what());
    }
    return {};
}

// Progress after `completed` of `total` nodes.
void report_progress(const frontend::ExtensionHolder* extensions, size_t completed, size_t total) {
    if (extensions && extensions->has_progress_reporters())
        extensions->report_progress(total ? static_cast<float>(completed) / static_cast<float>(total) : 1.0f,
                                    static_cast<unsigned>(total), static_cast<unsigned>(completed));
}

std::string unconverted_message(const std::set<std::string>& ops) {
    std::ostringstream ss;
    ss << "Model wasn't fully converted. Failed operations detailed log:";
    for (const auto& op : ops)
        ss << "\n-- " << op << " with a message:\nNo conversion rule found for this operation";
    return ss.str();
}

class Converter {
public:
    Converter(std::shared_ptr<const GraphState> graph, Mode mode, const frontend::ExtensionHolder* extensions)
        : m_graph(std::move(graph)), m_mode(mode), m_extensions(extensions) {}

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
            convert_node(*g.nodes[i]);
            report_progress(m_extensions, i + 1, g.nodes.size());
        }
        FRONT_END_OP_CONVERSION_CHECK(m_unconverted.empty(), unconverted_message(m_unconverted));
        ResultVector results;
        for (const auto& name : g.outputs) {
            const auto value = tensor(name, "the model output");
            auto result = std::make_shared<op::v0::Result>(value);
            result->set_friendly_name(name);
            results.push_back(result);
        }
        return std::make_shared<Model>(results, parameters, g.proto->graph().name());
    }

private:
    void name_tensor(const Output<Node>& value, const std::string& name) {
        TensorNames names{name};
        if (const auto it = m_graph->extra_names.find(name); it != m_graph->extra_names.end())
            names.insert(it->second.begin(), it->second.end());
        value.get_tensor().add_names(names);
    }

    // The value of a tensor: converted already, or a constant made now.
    Output<Node> tensor(const std::string& name, const std::string& reader) {
        if (const auto it = m_tensors.find(name); it != m_tensors.end())
            return it->second;
        std::shared_ptr<op::v0::Constant> constant;
        if (const auto it = m_graph->values.find(name); it != m_graph->values.end())
            constant = it->second;
        else if (const auto init = m_graph->initializers.find(name); init != m_graph->initializers.end())
            constant = make_constant(*init->second, *m_graph);
        FRONT_END_GENERAL_CHECK(constant, reader, " reads the tensor '", name, "', which no input, initializer or node provides");
        constant->set_friendly_name(name);
        name_tensor(constant->output(0), name);
        m_named.insert(constant.get());
        return m_tensors[name] = constant->output(0);
    }

    void convert_node(const qx_onnx::NodeProto& node) {
        OutputVector inputs;
        std::vector<bool> given;
        for (const auto& name : node.input()) {
            given.push_back(!name.empty());
            inputs.push_back(name.empty() ? Output<Node>() : tensor(name, describe(node)));
        }
        const int64_t opset = opset_of(*m_graph, node.domain());
        const NodeContext ctx(node, opset, inputs, *m_graph);
        OutputVector outputs = translate(ctx, m_mode, m_extensions);
        if (outputs.empty()) {
            if (m_mode == Mode::full)
                m_unconverted.insert((node.domain().empty() ? "" : node.domain() + ".") + node.op_type());
            OutputVector present;
            for (const auto& input : inputs)
                if (input.get_node())
                    present.push_back(input);
            auto kept = std::make_shared<OnnxFrameworkNode>(present, m_graph, node, opset);
            kept->given_inputs = given;
            outputs = kept->outputs();
        }
        const std::string node_name = !node.name().empty() ? node.name() : node.output_size() ? node.output(0) : "";
        if (!outputs.empty() && outputs[0].get_node() && !m_named.count(outputs[0].get_node())) {
            outputs[0].get_node()->set_friendly_name(node_name);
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

    std::shared_ptr<const GraphState> m_graph;
    Mode m_mode;
    const frontend::ExtensionHolder* m_extensions;
    std::map<std::string, Output<Node>> m_tensors;
    std::set<const Node*> m_named;
    std::set<std::string> m_unconverted;
};

}  // namespace

std::shared_ptr<Model> convert_graph(const std::shared_ptr<const GraphState>& graph,
                                     Mode mode,
                                     const frontend::ExtensionHolder* extensions) {
    return Converter(graph, mode, extensions).run();
}

void convert_framework_nodes(const std::shared_ptr<Model>& model, const frontend::ExtensionHolder* extensions) {
    std::set<std::string> unconverted;
    std::vector<std::shared_ptr<OnnxFrameworkNode>> framework_nodes;
    for (const auto& node : model->get_ordered_ops())
        if (auto kept = std::dynamic_pointer_cast<OnnxFrameworkNode>(node))
            framework_nodes.push_back(std::move(kept));
    for (size_t n = 0; n < framework_nodes.size(); ++n) {
        if (n > 0)  // progress after each node, the last one reported below
            report_progress(extensions, n, framework_nodes.size());
        const auto& kept = framework_nodes[n];
        OutputVector inputs;
        size_t next = 0;
        for (const bool given : kept->given_inputs)
            inputs.push_back(given ? kept->input_value(next++) : Output<Node>());
        const NodeContext ctx(kept->onnx_node(), kept->opset(), inputs, *kept->graph());
        const OutputVector outputs = translate(ctx, Mode::full, extensions);
        if (outputs.size() < kept->get_output_size()) {
            unconverted.insert(kept->get_op_type());
            continue;
        }
        for (size_t i = 0; i < kept->get_output_size(); ++i)
            kept->output(i).replace(outputs[i]);
    }
    if (!framework_nodes.empty())
        report_progress(extensions, framework_nodes.size(), framework_nodes.size());
    FRONT_END_OP_CONVERSION_CHECK(unconverted.empty(), unconverted_message(unconverted));
    model->validate_nodes_and_infer_types();
}

}  // namespace qx::onnx_fe
