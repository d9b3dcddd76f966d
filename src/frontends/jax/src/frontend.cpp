// The JAX front end: converts the jaxpr a JaxDecoder describes.
//
// A graph decoder reports its inputs and outputs by value id and visits one decoder per
// equation in order. Constants (closed-over arrays, literals) are equations of type "constant"
// whose `as_constant` builds them; every other equation goes to its translator (a conversion
// extension of its type, the last added winning, or the built-in one). An equation nobody
// translates stays a framework node of its primitive (quorvix/frontend/framework_fallback.hpp):
// convert then fails naming every such primitive, convert_partially keeps them, decode keeps every
// equation. Sub-jaxprs convert by the same walk over the values their caller gives, with ids of
// their own.
#include "node_context.hpp"
#include "quorvix/frontend/body.hpp"
#include "quorvix/frontend/decoder_front_end.hpp"
#include "quorvix/frontend/framework_fallback.hpp"
#include "quorvix/frontend/manager.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "translators.hpp"

namespace qx::frontend::jax {

JaxDecoder::~JaxDecoder() = default;

namespace {

class GraphConverter {
public:
    GraphConverter(const ExtensionHolder& extensions, FrameworkFallback& fallback)
        : m_extensions(extensions),
          m_fallback(fallback) {}

    std::shared_ptr<Model> convert(const JaxDecoder& graph) {
        ParameterVector parameters;
        OutputVector inputs;
        for (size_t i = 0; i < graph.num_inputs(); ++i) {
            auto parameter = std::make_shared<op::v0::Parameter>(element_type_of(graph.get_input_type(i)),
                                                                 graph.get_input_shape(i));
            const std::string name = graph.get_input_signature_name(i);
            if (!name.empty()) {
                parameter->set_friendly_name(name);
                parameter->output(0).get_tensor().set_names({name});
            }
            parameters.push_back(parameter);
            inputs.push_back(parameter);
        }
        ResultVector results;
        const OutputVector outputs = convert_graph(graph, inputs, "the jaxpr");
        m_fallback.check_complete();
        for (size_t i = 0; i < outputs.size(); ++i) {
            auto result = std::make_shared<op::v0::Result>(outputs[i]);
            const std::string name = graph.get_output_name(i);
            if (!name.empty())
                result->input_value(0).get_tensor().add_names({name});
            results.push_back(result);
        }
        return std::make_shared<Model>(results, parameters);
    }

    OutputVector convert_graph(const JaxDecoder& graph, const OutputVector& inputs, const std::string& name) {
        const std::vector<size_t> input_ids = graph.inputs();
        FRONT_END_GENERAL_CHECK(input_ids.size() == inputs.size(), "A jaxpr of ", input_ids.size(),
                                " inputs was given ", inputs.size(), " values");
        TensorMap<size_t> values;
        for (size_t i = 0; i < inputs.size(); ++i)
            values.set(input_ids[i], inputs[i]);
        for (const auto& node : visited_decoders(graph, name))
            convert_node(node, values);
        OutputVector outputs;
        for (size_t id : std::vector<size_t>(graph.outputs()))
            outputs.push_back(values.at(id));
        return outputs;
    }

private:
    void convert_node(const std::shared_ptr<JaxDecoder>& node, TensorMap<size_t>& values) {
        const std::string op_type = node->get_op_type();
        const std::vector<size_t> output_ids = node->outputs();
        if (op_type == "constant") {
            set_constant(values, output_ids, node->as_constant(), [&node] { return equation_name(*node); });
            return;
        }
        OutputVector inputs;
        for (size_t id : std::vector<size_t>(node->inputs()))
            inputs.push_back(values.at(id));
        const auto inline_graph = [this, op_type](const JaxDecoder& graph, const OutputVector& given) {
            const std::string name = "a sub-jaxpr of " + op_type;
            const BodyDepth level(m_depth, name);
            return convert_graph(graph, given, name);
        };
        const NodeContext context(node, std::move(inputs), inline_graph);
        const auto translator = find_translator<ConversionExtension>(op_type, m_extensions, translators());
        const OutputVector outputs = m_fallback.translate_or_keep(translator, context, [&] {
            return std::make_shared<FrameworkNode>(context.inputs(), output_ids.size(), op_type);
        });
        FRONT_END_OP_CONVERSION_CHECK(outputs.size() >= output_ids.size(), context.where(), " gave ", outputs.size(),
                                      " outputs where the jaxpr reads ", output_ids.size());
        for (size_t k = 0; k < output_ids.size(); ++k)
            values.set(output_ids[k], outputs[k]);
    }

    const ExtensionHolder& m_extensions;
    FrameworkFallback& m_fallback;
    size_t m_depth = 0;  // the sub-jaxprs being converted inside one another
};

class JaxFrontEnd : public ModalFrontEnd<DecoderFrontEnd<JaxDecoder>> {
public:
    JaxFrontEnd() : ModalFrontEnd("jax") {}

protected:
    std::shared_ptr<Model> convert_in(const InputModel::Ptr& model, ConversionMode mode) const override {
        const auto input = std::dynamic_pointer_cast<DecoderInputModel<JaxDecoder>>(model);
        FRONT_END_GENERAL_CHECK(input, "The jax front end converts only input models it loaded");
        FrameworkFallback fallback(mode, UnconvertedReport::line_per_type);
        return GraphConverter(extensions(), fallback).convert(*input->decoder());
    }
};

}  // namespace

}  // namespace qx::frontend::jax

QX_FRONTEND_C_API qx::frontend::FrontEndVersion get_api_version() { return QX_FRONTEND_API_VERSION; }

QX_FRONTEND_C_API qx::frontend::FrontEndPluginInfo* get_front_end_data() {
    return new qx::frontend::FrontEndPluginInfo{
        "jax", [] { return std::make_shared<qx::frontend::jax::JaxFrontEnd>(); }};
}
