// The PyTorch front end: converts the graph a TorchDecoder describes. The graph decoder reports
// the graph's inputs and outputs by value id and visits one decoder per node in order; constants
// come from `as_constant`, lists of values are kept by id for the node that reads them, and every
// other node goes to its translator (a conversion extension of its type, the last added winning,
// or the built-in one). A node nobody translates stays a framework node of its type
// (quorvix/frontend/framework_fallback.hpp): convert then fails naming every such type,
// convert_partially keeps them, decode keeps every node. Progress reporters hear of every node
// converted; telemetry hears of a failure.
#include <map>

#include "node_context.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/frontend/type_tags.hpp"
#include "quorvix/frontend/decoder_front_end.hpp"
#include "quorvix/frontend/framework_fallback.hpp"
#include "quorvix/frontend/manager.hpp"
#include "quorvix/frontend/pytorch/decoder.hpp"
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
    GraphConverter(const ExtensionHolder& extensions, ConversionMode mode)
        : m_extensions(extensions),
          m_fallback(mode) {}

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
        // Collected first and converted after: a failure then leaves the Python visit intact
        // and reaches the caller as the failure it is.
        std::vector<std::shared_ptr<TorchDecoder>> nodes;
        graph.visit_subgraph([&nodes](std::shared_ptr<TorchDecoder> node) { nodes.push_back(std::move(node)); });
        for (size_t i = 0; i < nodes.size(); ++i) {
            convert_node(nodes[i]);
            m_extensions.report_steps(i + 1, nodes.size());
        }
        m_fallback.check_complete();
        ResultVector results;
        for (size_t id : std::vector<size_t>(graph.outputs()))
            results.push_back(std::make_shared<op::v0::Result>(m_values.at(id)));
        return std::make_shared<Model>(results, parameters);
    }

private:
    Argument argument(const TorchDecoder& node, size_t index, size_t id) const {
        Argument argument;
        if (node.input_is_none(index))
            return argument;
        const auto list = m_lists.find(id);
        if (list != m_lists.end()) {
            argument.is_list = true;
            argument.elements = list->second;
        } else {
            argument.value = m_values.at(id);
        }
        return argument;
    }

    void convert_node(const std::shared_ptr<TorchDecoder>& node) {
        const std::string op_type = node->get_op_type();
        const std::vector<size_t> input_ids = node->inputs();
        const std::vector<size_t> output_ids = node->outputs();
        if (op_type == "prim::Constant") {
            m_values.set(output_ids.at(0), node->as_constant().at(0));
            return;
        }
        if (op_type == "prim::ListConstruct") {
            // An empty entry (None) stays an empty value.
            OutputVector& elements = m_lists[output_ids.at(0)];
            for (size_t i = 0; i < input_ids.size(); ++i)
                elements.push_back(node->input_is_none(i) ? Output<Node>() : m_values.at(input_ids[i]));
            return;
        }
        std::vector<Argument> arguments;
        for (size_t i = 0; i < input_ids.size(); ++i)
            arguments.push_back(argument(*node, i, input_ids[i]));
        const NodeContext context(op_type, node, std::move(arguments));
        const auto translator = m_fallback.translates()
            ? find_translator<ConversionExtension>(op_type, m_extensions, translators())
            : Translator<NodeContext>();
        auto outputs = translator ? m_fallback.attempt([&] { return translator(context); }) : std::nullopt;
        if (!outputs)
            outputs = m_fallback.keep(op_type, framework_node(context, output_ids.size()));
        FRONT_END_OP_CONVERSION_CHECK(outputs->size() >= output_ids.size(), context.where(), " gave ", outputs->size(),
                                      " outputs where the graph reads ", output_ids.size());
        for (size_t k = 0; k < output_ids.size(); ++k) {
            node->mark_node((*outputs)[k].get_node_shared_ptr());
            m_values.set(output_ids[k], (*outputs)[k]);
        }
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
    FrameworkFallback m_fallback;
    TensorMap<size_t> m_values;
    std::map<size_t, OutputVector> m_lists;
};

class PyTorchFrontEnd : public DecoderFrontEnd<TorchDecoder> {
public:
    PyTorchFrontEnd() : DecoderFrontEnd("pytorch", ConversionExtension::get_type_info_static()) {}

    std::shared_ptr<Model> convert(const InputModel::Ptr& model) const override {
        return run(model, ConversionMode::full);
    }
    std::shared_ptr<Model> convert_partially(const InputModel::Ptr& model) const override {
        return run(model, ConversionMode::partial);
    }
    std::shared_ptr<Model> decode(const InputModel::Ptr& model) const override {
        return run(model, ConversionMode::decode);
    }

private:
    std::shared_ptr<Model> run(const InputModel::Ptr& model, ConversionMode mode) const {
        const auto input = std::dynamic_pointer_cast<DecoderInputModel<TorchDecoder>>(model);
        FRONT_END_GENERAL_CHECK(input, "The pytorch front end converts only input models it loaded");
        const auto& decoder = *input->decoder();
        return extensions().reporting_errors([&] { return GraphConverter(extensions(), mode).convert(decoder); });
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
