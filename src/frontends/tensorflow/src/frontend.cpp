// The TensorFlow front end: converts the graph a GraphIterator walks (usually written in Python,
// see quorvix.frontend.tensorflow). The iterator visits the operations in an order where every
// producer comes before its readers; Placeholders are the graph's inputs in the order of
// `get_input_names`, and `get_output_names` names the produced tensors ("op:port", or "op" for
// port 0) that become the model's results. Every other operation goes to its translator (a
// conversion extension of its type, the last added winning, or the built-in one). An operation
// nobody translates stays a framework node of its type, with as many outputs as the graph reads
// (quorvix/frontend/framework_fallback.hpp): convert then fails naming every such type,
// convert_partially keeps them, decode keeps every operation but the inputs. Only convert sinks
// the transposes of channels-last layouts.
//
// Body graphs (of PartitionedCall, If and While) come from `get_body_graph_iterator`; a body is
// converted with the values its Placeholders take, given by the translator that calls it.
#include <charconv>
#include <map>

#include "node_context.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/frontend/body.hpp"
#include "quorvix/frontend/framework_fallback.hpp"
#include "quorvix/frontend/frontend.hpp"
#include "quorvix/frontend/graph_iterator.hpp"
#include "quorvix/frontend/manager.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/pass/move_transposes.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {
namespace {

class IteratorInputModel : public InputModel {
public:
    explicit IteratorInputModel(GraphIterator::Ptr iterator) : m_iterator(std::move(iterator)) {}
    const GraphIterator::Ptr& iterator() const { return m_iterator; }

private:
    GraphIterator::Ptr m_iterator;
};

GraphIterator::Ptr iterator_of(const std::vector<Any>& variants) {
    if (variants.empty() || !variants[0].is<GraphIterator::Ptr>())
        return nullptr;
    return variants[0].as<GraphIterator::Ptr>();
}

// "op:port" split into the operation's name and the port; a GeneralFailure naming a tensor whose
// port is no decimal number.
std::pair<std::string, size_t> tensor_name_parts(const std::string& name) {
    const auto colon = name.rfind(':');
    if (colon == std::string::npos)
        return {name, 0};
    const char* const first = name.data() + colon + 1;
    const char* const last = name.data() + name.size();
    size_t port = 0;
    const auto [end, error] = std::from_chars(first, last, port);
    FRONT_END_GENERAL_CHECK(first != last && error == std::errc() && end == last, "The tensor name \"", name,
                            "\" has no port number after its colon");
    return {name.substr(0, colon), port};
}

// An operation of a graph and the tensors it reads, in input order.
struct Operation {
    std::shared_ptr<DecoderBase> decoder;
    std::vector<std::pair<std::string, size_t>> inputs;
};

class GraphConverter {
public:
    GraphConverter(const ExtensionHolder& extensions, FrameworkFallback& fallback)
        : m_extensions(extensions),
          m_fallback(fallback) {}

    std::shared_ptr<Model> convert(GraphIterator& graph) {
        ParameterVector parameters;
        const OutputVector outputs = convert_graph(graph, nullptr, &parameters);
        m_fallback.check_complete();
        const auto names = graph.get_output_names();
        FRONT_END_GENERAL_CHECK(names.size() == outputs.size(), "The graph iterator named ", outputs.size(),
                                " outputs, then ", names.size());
        ResultVector results;
        for (size_t i = 0; i < outputs.size(); ++i) {
            auto result = std::make_shared<op::v0::Result>(outputs[i]);
            outputs[i].get_tensor().add_names({names[i]});
            results.push_back(result);
        }
        auto model = std::make_shared<Model>(results, parameters);
        if (m_fallback.mode() == ConversionMode::full)
            pass::MoveTransposesAfterElementwise(pass::MoveTransposesAfterElementwise::Reach::every)
                .run_on_model(model);
        return model;
    }

private:
    // The graph's outputs. With `given`, Placeholder k takes given[k]; otherwise each becomes a
    // Parameter, collected in input order into `parameters`.
    OutputVector convert_graph(GraphIterator& graph, const OutputVector* given, ParameterVector* parameters) {
        const auto input_names = graph.get_input_names();
        std::map<std::string, size_t> input_index;
        for (size_t i = 0; i < input_names.size(); ++i)
            input_index[input_names[i]] = i;
        if (parameters)
            parameters->assign(input_names.size(), nullptr);
        const std::vector<Operation> operations = read_operations(graph);
        const auto output_names = graph.get_output_names();
        const auto ports_read = count_ports_read(operations, output_names);
        std::map<std::string, OutputVector> values;
        for (const auto& operation : operations) {
            const auto& decoder = *operation.decoder;
            const std::string name = decoder.get_op_name();
            if (decoder.get_op_type() == "Placeholder" && input_index.count(name)) {
                values[name] = {placeholder(decoder, input_index[name], given, parameters)};
                continue;
            }
            const auto read = ports_read.find(name);
            values[name] = convert_node(graph, operation, values, read == ports_read.end() ? 0 : read->second);
        }
        OutputVector outputs;
        for (const auto& output_name : output_names) {
            const auto [producer, port] = tensor_name_parts(output_name);
            outputs.push_back(value_of(values, producer, port));
        }
        return outputs;
    }

    // The graph's operations in order with the tensors they read.
    static std::vector<Operation> read_operations(GraphIterator& graph) {
        std::vector<Operation> operations;
        for (graph.reset(); !graph.is_end(); graph.next()) {
            auto decoder = graph.get_decoder();
            FRONT_END_GENERAL_CHECK(decoder, "The graph iterator gave no decoder for a node");
            Operation operation{std::move(decoder), {}};
            for (size_t i = 0; i < operation.decoder->get_input_size(); ++i) {
                std::string producer, port_name;
                size_t port = 0;
                operation.decoder->get_input_producer(i, producer, port_name, port);
                operation.inputs.emplace_back(producer, port);
            }
            operations.push_back(std::move(operation));
        }
        return operations;
    }

    // By operation name, how many outputs the graph reads of it (up to the last port read): the
    // outputs a framework node kept in its place declares.
    static std::map<std::string, size_t> count_ports_read(const std::vector<Operation>& operations,
                                                          const std::vector<std::string>& output_names) {
        std::map<std::string, size_t> read;
        const auto note = [&read](const std::string& producer, size_t port) {
            read[producer] = std::max(read[producer], port + 1);
        };
        for (const auto& operation : operations)
            for (const auto& [producer, port] : operation.inputs)
                note(producer, port);
        for (const auto& name : output_names) {
            const auto [producer, port] = tensor_name_parts(name);
            note(producer, port);
        }
        return read;
    }

    static Output<Node> value_of(const std::map<std::string, OutputVector>& values, const std::string& producer,
                                 size_t port) {
        const auto found = values.find(producer);
        FRONT_END_GENERAL_CHECK(found != values.end(), "The graph reads ", producer, " before any node produces it");
        FRONT_END_GENERAL_CHECK(port < found->second.size(), "The graph reads output ", port, " of ", producer,
                                ", which has ", found->second.size());
        return found->second[port];
    }

    static Output<Node> placeholder(const DecoderBase& decoder, size_t index, const OutputVector* given,
                                    ParameterVector* parameters) {
        if (given) {
            FRONT_END_GENERAL_CHECK(index < given->size(), "A body graph reads input ", index, " of ", given->size());
            return (*given)[index];
        }
        const Any type = decoder.get_attribute("dtype");
        const Any shape = decoder.get_attribute("shape");
        auto parameter = std::make_shared<op::v0::Parameter>(type.empty() ? element::dynamic : type.as<element::Type>(),
                                                             shape.empty() ? PartialShape::dynamic()
                                                                           : shape.as<PartialShape>());
        parameter->set_friendly_name(decoder.get_op_name());
        parameter->output(0).get_tensor().set_names({decoder.get_op_name()});
        (*parameters)[index] = parameter;
        return parameter;
    }

    OutputVector convert_node(GraphIterator& graph, const Operation& operation,
                              const std::map<std::string, OutputVector>& values, size_t outputs_read) {
        const DecoderBase& decoder = *operation.decoder;
        OutputVector inputs;
        for (const auto& [producer, port] : operation.inputs)
            inputs.push_back(value_of(values, producer, port));
        const BodyCaller call_body = [this, &graph](const std::string& name, const OutputVector& body_inputs) {
            const auto body = graph.get_body_graph_iterator(name);
            FRONT_END_GENERAL_CHECK(body, "The graph has no body graph named ", name);
            const BodyDepth level(m_depth, name);
            return convert_graph(*body, &body_inputs, nullptr);
        };
        const std::string op_type = decoder.get_op_type();
        const Context context(decoder, std::move(inputs), call_body);
        const auto translator = find_translator<ConversionExtension>(op_type, m_extensions, translators());
        return m_fallback.translate_or_keep(translator, context, [&] {
            return std::make_shared<FrameworkNode>(context.inputs(), outputs_read, op_type);
        });
    }

    const ExtensionHolder& m_extensions;
    FrameworkFallback& m_fallback;
    size_t m_depth = 0;  // the body graphs being converted inside one another
};

class TensorFlowFrontEnd : public ModalFrontEnd<FrontEnd> {
public:
    TensorFlowFrontEnd() : m_extensions(ConversionExtension::get_type_info_static()) {}

    std::string get_name() const override { return "tf"; }

    using FrontEnd::add_extension;
    void add_extension(const std::shared_ptr<Extension>& extension) override { m_extensions.add(extension); }

protected:
    std::shared_ptr<Model> convert_in(const InputModel::Ptr& model, ConversionMode mode) const override {
        const auto input = std::dynamic_pointer_cast<IteratorInputModel>(model);
        FRONT_END_GENERAL_CHECK(input, "The tf front end converts only input models it loaded");
        FrameworkFallback fallback(mode, UnconvertedReport::line_per_type);
        return GraphConverter(m_extensions, fallback).convert(*input->iterator());
    }

    bool supported_impl(const std::vector<Any>& variants) const override { return iterator_of(variants) != nullptr; }

    InputModel::Ptr load_impl(const std::vector<Any>& variants) const override {
        auto iterator = iterator_of(variants);
        FRONT_END_GENERAL_CHECK(iterator, "The tf front end reads a model only through a graph iterator");
        return std::make_shared<IteratorInputModel>(std::move(iterator));
    }

private:
    ExtensionHolder m_extensions;
};

}  // namespace
}  // namespace qx::frontend::tensorflow

QX_FRONTEND_C_API qx::frontend::FrontEndVersion get_api_version() { return QX_FRONTEND_API_VERSION; }

QX_FRONTEND_C_API qx::frontend::FrontEndPluginInfo* get_front_end_data() {
    return new qx::frontend::FrontEndPluginInfo{
        "tf", [] { return std::make_shared<qx::frontend::tensorflow::TensorFlowFrontEnd>(); }};
}
