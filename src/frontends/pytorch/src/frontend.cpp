// The PyTorch front end: converts the graph a TorchDecoder describes. The graph decoder reports
// the graph's inputs and outputs by value id and visits one decoder per node in order; constants
// come from `as_constant`, lists of values are kept by id for the node that reads them, and every
// other node goes to its translator (a conversion extension of its type, the last added winning,
// or the built-in one). A node nobody translates stays a framework node of its type
// (quorvix/frontend/framework_fallback.hpp): convert then fails naming every such type,
// convert_partially keeps them, decode keeps every node. prim::If and prim::Loop become the core's
// If and Loop, their sub-graph decoders converted into bodies that read the enclosing graph's
// values (quorvix/frontend/body.hpp). Progress reporters hear of every node of the graph
// converted; telemetry hears of a failure.
#include <map>

#include "node_context.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/frontend/body.hpp"
#include "quorvix/frontend/decoder_front_end.hpp"
#include "quorvix/frontend/framework_fallback.hpp"
#include "quorvix/frontend/manager.hpp"
#include "quorvix/frontend/pytorch/decoder.hpp"
#include "quorvix/frontend/type_tags.hpp"
#include "quorvix/op/if.hpp"
#include "quorvix/op/loop.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "translators.hpp"

namespace qx::frontend::pytorch {

TorchDecoder::~TorchDecoder() = default;

std::map<size_t, std::vector<size_t>> TorchDecoder::get_input_sequences() const { return {}; }

namespace {

element::Type element_type_of(const Any& type) {
    if (type.is<element::Type>())
        return type.as<element::Type>();
    if (type.is<frontend::type::Tensor>())
        return element_type_of(type.as<frontend::type::Tensor>().element_type);
    return element::dynamic;
}

class GraphConverter {
public:
    GraphConverter(const ExtensionHolder& extensions, FrameworkFallback& fallback)
        : m_extensions(extensions),
          m_fallback(fallback) {}

    std::shared_ptr<Model> convert(const TorchDecoder& graph) {
        ParameterVector parameters;
        const std::vector<size_t> inputs = graph.inputs();
        for (size_t i = 0; i < inputs.size(); ++i) {
            auto parameter = std::make_shared<op::v0::Parameter>(element_type_of(graph.get_input_type(i)),
                                                                 graph.get_input_shape(i));
            const std::string name = graph.get_input_debug_name(i);
            parameter->set_friendly_name(name);
            parameter->output(0).get_tensor().set_names({name});
            m_values.set(inputs[i], parameter);
            parameters.push_back(parameter);
        }
        const ResultVector results = convert_nodes(graph, "the graph", true);
        m_fallback.check_complete();
        // The model's outputs take the graph's names for them (where a tensor sits in the output).
        for (size_t i = 0; i < results.size(); ++i) {
            const std::string name = graph.get_output_debug_name(i);
            if (!name.empty())
                results[i]->input_value(0).get_tensor().add_names({name});
        }
        return std::make_shared<Model>(results, parameters);
    }

private:
    // A converter for a body inside `outer`'s graph: values it does not produce come from there.
    explicit GraphConverter(GraphConverter& outer)
        : m_extensions(outer.m_extensions),
          m_fallback(outer.m_fallback),
          m_outer(&outer),
          m_depth(outer.m_depth) {}

    // Sub-graph `index` of the control-flow node of `ctx` converted with `parameters` standing for
    // its inputs, in order.
    Body convert_body(const NodeContext& ctx, size_t index, const ParameterVector& parameters) {
        const std::string name = ctx.where() + " body " + std::to_string(index);
        const auto body = ctx.decoder().get_subgraph_decoder(index);
        FRONT_END_OP_CONVERSION_CHECK(body, ctx.where(), ": the decoder gave no sub-graph decoder (None) for body ",
                                      index);
        const BodyDepth level(m_depth, name);
        GraphConverter inner(*this);
        const std::vector<size_t> inputs = body->inputs();
        FRONT_END_GENERAL_CHECK(inputs.size() == parameters.size(), "A body takes ", inputs.size(),
                                " inputs where its operation gives ", parameters.size());
        for (size_t i = 0; i < inputs.size(); ++i)
            inner.m_values.set(inputs[i], parameters[i]);
        const ResultVector results = inner.convert_nodes(*body, name, false);
        return inner.m_scope.make_body(parameters, results);
    }

    ResultVector convert_nodes(const TorchDecoder& graph, const std::string& name, bool report) {
        const auto nodes = visited_decoders(graph, name);
        for (size_t i = 0; i < nodes.size(); ++i) {
            convert_node(nodes[i]);
            if (report)
                m_extensions.report_steps(i + 1, nodes.size());
        }
        ResultVector results;
        for (size_t id : std::vector<size_t>(graph.outputs()))
            results.push_back(std::make_shared<op::v0::Result>(value(id)));
        return results;
    }

    // The value of `id`: this graph's own, else (in a body) the stand-in of the enclosing one's.
    Output<Node> value(size_t id) {
        if (m_values.contains(id) || !m_outer)
            return m_values.at(id);
        return m_scope.outer_value(m_outer->value(id));
    }

    // The elements of the list `id`, or null where `id` is no list; in a body, an enclosing
    // graph's list with its elements replaced by their stand-ins.
    const OutputVector* list(size_t id) {
        if (const auto found = m_lists.find(id); found != m_lists.end())
            return &found->second;
        const OutputVector* outer = m_outer ? m_outer->list(id) : nullptr;
        if (!outer)
            return nullptr;
        OutputVector& elements = m_lists[id];
        for (const auto& element : *outer)
            elements.push_back(element.get_node() ? m_scope.outer_value(element) : element);
        return &elements;
    }

    Argument argument(const TorchDecoder& node, size_t index, size_t id) {
        Argument argument;
        if (node.input_is_none(index))
            return argument;
        if (const OutputVector* elements = list(id)) {
            argument.is_list = true;
            argument.elements = *elements;
        } else {
            argument.value = value(id);
        }
        return argument;
    }

    void convert_node(const std::shared_ptr<TorchDecoder>& node) {
        const std::string op_type = node->get_op_type();
        const std::vector<size_t> input_ids = node->inputs();
        const std::vector<size_t> output_ids = node->outputs();
        if (op_type == "prim::Constant") {
            set_constant(m_values, output_ids, node->as_constant(), [&node] { return node_name(*node); });
            return;
        }
        if (op_type == "prim::ListConstruct") {
            // An empty entry (None) stays an empty value.
            OutputVector elements;
            for (size_t i = 0; i < input_ids.size(); ++i)
                elements.push_back(node->input_is_none(i) ? Output<Node>() : value(input_ids[i]));
            m_lists[output_ids.at(0)] = elements;
            return;
        }
        std::vector<Argument> arguments;
        for (size_t i = 0; i < input_ids.size(); ++i)
            arguments.push_back(argument(*node, i, input_ids[i]));
        const NodeContext context(op_type, node, std::move(arguments));
        const auto built_in = [this](const std::string& type) { return built_in_translator(type); };
        const auto translator = find_conversion<ConversionExtension, NodeContext>(op_type, m_extensions, built_in);
        const OutputVector outputs = m_fallback.translate_or_keep(translator.translator, context, [&] {
            return framework_node(context, output_ids.size());
        });
        FRONT_END_OP_CONVERSION_CHECK(outputs.size() >= output_ids.size(), context.where(), " gave ", outputs.size(),
                                      " outputs where the graph reads ", output_ids.size());
        for (size_t k = 0; k < output_ids.size(); ++k) {
            node->mark_node(outputs[k].get_node_shared_ptr());
            m_values.set(output_ids[k], outputs[k]);
        }
    }

    // The built-in translators, with those of control flow, which convert bodies through this
    // converter.
    Translator<NodeContext> built_in_translator(const std::string& op_type) {
        if (op_type == "prim::If")
            return [this](const NodeContext& ctx) { return if_op(ctx); };
        if (op_type == "prim::Loop")
            return [this](const NodeContext& ctx) { return loop(ctx); };
        const auto found = translators().find(op_type);
        return found == translators().end() ? Translator<NodeContext>() : found->second;
    }

    // prim::If (condition): two bodies without inputs of their own, giving the node's outputs.
    OutputVector if_op(const NodeContext& ctx) {
        const auto& decoder = ctx.decoder();
        FRONT_END_OP_CONVERSION_CHECK(decoder.get_subgraph_size() == 2, ctx.where(), ": needs two branches, not ",
                                      decoder.get_subgraph_size());
        const Body then_body = convert_body(ctx, 0, {});
        const Body else_body = convert_body(ctx, 1, {});
        const auto& then_results = then_body.model->get_results();
        const auto& else_results = else_body.model->get_results();
        FRONT_END_OP_CONVERSION_CHECK(then_results.size() == else_results.size(), ctx.where(), ": the branches give ",
                                      then_results.size(), " and ", else_results.size(), " outputs");
        auto node = std::make_shared<op::v8::If>(as_type(ctx.input(0), element::boolean));
        node->set_then_body(then_body.model);
        node->set_else_body(else_body.model);
        set_outer_inputs(*node, then_body, else_body);
        OutputVector outputs;
        for (size_t i = 0; i < then_results.size(); ++i)
            outputs.push_back(node->set_output(then_results[i], else_results[i]));
        node->validate_and_infer_types();
        return outputs;
    }

    // prim::Loop (trip count, condition, carried values...): a body taking (iteration, carried
    // values...) and giving (condition, carried values...); the node gives the last carried values.
    OutputVector loop(const NodeContext& ctx) {
        const auto& decoder = ctx.decoder();
        FRONT_END_OP_CONVERSION_CHECK(decoder.get_subgraph_size() == 1 && ctx.get_input_size() >= 2, ctx.where(),
                                      ": needs a body, a trip count and a condition");
        const size_t carried = ctx.get_input_size() - 2;
        ParameterVector parameters{std::make_shared<op::v0::Parameter>(element::i64, PartialShape{})};
        for (size_t i = 0; i < carried; ++i) {
            // Later iterations may change sizes: only the first value's type and rank hold.
            const auto first = ctx.input(i + 2);
            const auto& shape = first.get_partial_shape();
            parameters.push_back(std::make_shared<op::v0::Parameter>(
                first.get_element_type(), shape.rank().is_static() ? PartialShape::dynamic(shape.rank()) : shape));
        }
        const Body body = convert_body(ctx, 0, parameters);
        const ResultVector results = body.model->get_results();
        FRONT_END_OP_CONVERSION_CHECK(results.size() == carried + 1, ctx.where(), ": the body gives ",
                                      results.size(), " outputs where ", carried + 1, " are carried");
        const auto trip = ctx.input_is_none(0) ? i64_scalar(-1) : as_type(ctx.input(0), element::i64);
        // The body's condition output read as a boolean.
        const auto condition = results[0]->input_value(0);
        results[0]->input(0).replace_source_output(as_type(condition, element::boolean));
        auto node = std::make_shared<op::v5::Loop>(trip, as_type(ctx.input(1), element::boolean));
        node->set_function(body.model);
        node->set_special_body_ports({0, 0});
        for (size_t i = 0; i < carried; ++i)
            node->set_merged_input(parameters[i + 1], ctx.input(i + 2), results[i + 1]);
        set_outer_inputs(*node, body, parameters.size());
        OutputVector outputs;
        for (size_t i = 0; i < carried; ++i)
            outputs.push_back(node->get_iter_value(results[i + 1], -1));
        node->validate_and_infer_types();
        return outputs;
    }

    // The node kept as it is, on its present inputs (the elements of list inputs in order).
    static std::shared_ptr<FrameworkNode> framework_node(const NodeContext& context, size_t outputs) {
        OutputVector inputs;
        for (size_t i = 0; i < context.get_input_size(); ++i)
            for (const auto& value : context.input_is_none(i) ? OutputVector{} : context.input_list(i))
                if (value.get_node())
                    inputs.push_back(value);
        return std::make_shared<FrameworkNode>(inputs, outputs, context.get_op_type());
    }

    const ExtensionHolder& m_extensions;
    FrameworkFallback& m_fallback;
    GraphConverter* m_outer = nullptr;
    size_t m_own_depth = 0;
    size_t& m_depth = m_own_depth;  // the bodies being converted, counted on the outermost graph's
    BodyScope m_scope;  // in a body: the values of the enclosing graph it reads
    TensorMap<size_t> m_values;
    std::map<size_t, OutputVector> m_lists;
};

class PyTorchFrontEnd : public ModalFrontEnd<DecoderFrontEnd<TorchDecoder>> {
public:
    PyTorchFrontEnd() : ModalFrontEnd("pytorch", ConversionExtension::get_type_info_static()) {}

protected:
    std::shared_ptr<Model> convert_in(const InputModel::Ptr& model, ConversionMode mode) const override {
        const auto input = std::dynamic_pointer_cast<DecoderInputModel<TorchDecoder>>(model);
        FRONT_END_GENERAL_CHECK(input, "The pytorch front end converts only input models it loaded");
        const auto& decoder = *input->decoder();
        return extensions().reporting_errors([&] {
            FrameworkFallback fallback(mode);
            return GraphConverter(extensions(), fallback).convert(decoder);
        });
    }
};

}  // namespace

}  // namespace qx::frontend::pytorch

QX_FRONTEND_C_API qx::frontend::FrontEndVersion get_api_version() { return QX_FRONTEND_API_VERSION; }

QX_FRONTEND_C_API qx::frontend::FrontEndPluginInfo* get_front_end_data() {
    return new qx::frontend::FrontEndPluginInfo{"pytorch", [] {
        return std::make_shared<qx::frontend::pytorch::PyTorchFrontEnd>();
    }};
}
