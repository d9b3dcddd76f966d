// The ONNX front end, the entry points through which the front-end manager loads it, and one that
// lists the translator table for tools (scripts/onnx_node_cases.py reads it with ctypes).
#include <algorithm>
#include <fstream>

#include "convert.hpp"
#include "input_model.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/frontend/extension/holder.hpp"
#include "quorvix/frontend/manager.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

// A model given as a plain string is treated as a path, just like std::filesystem::path.
bool is_path(const Any& value) { return value.is<std::filesystem::path>() || value.is<std::string>(); }

std::filesystem::path path_of(const Any& value) {
    return value.is<std::string>() ? std::filesystem::path(value.as<std::string>()) : value.as<std::filesystem::path>();
}

// Whether the bytes of a stream parse as an ONNX model with a graph.
bool parses_as_model(std::istream& stream) {
    // This consumes the stream. A parse counts only when the model has both a graph and an IR
    // version, so unrelated protobuf data is not taken for ONNX.
    qx_onnx::ModelProto proto;
    return proto.ParseFromIstream(&stream) && proto.has_graph() && proto.has_ir_version();
}

std::shared_ptr<const GraphState> graph_of(const frontend::InputModel::Ptr& model) {
    // Only models built by this front end's load_impl carry a GraphState. Any other InputModel
    // fails with a GeneralFailure.
    const auto onnx = std::dynamic_pointer_cast<InputModel>(model);
    FRONT_END_GENERAL_CHECK(onnx, "The input model was not loaded by the ONNX front end");
    return onnx->graph();
}

// The telemetry of a conversion: how often each operator occurs ("op_count", "onnx_<type>", n),
// types of other domains prefixed by their domain.
void send_op_counts(const frontend::ExtensionHolder& extensions, const GraphState& graph) {
    // Keys are "type" for the default domain and "domain.type" otherwise. A graph with two
    // default-domain Relu nodes gives {"Relu": 2}, and a node of type Foo in domain "custom" adds
    // "custom.Foo".
    std::map<std::string, int> counts;
    for (const auto* node : graph.nodes)
        ++counts[(node->domain().empty() ? "" : node->domain() + ".") + node->op_type()];
    extensions.send_op_counts("onnx_", counts);
}

class FrontEnd : public frontend::FrontEnd {
public:
    std::string get_name() const override { return "onnx"; }

    std::shared_ptr<Model> convert(const frontend::InputModel::Ptr& model) const override {
        // The graph is read before conversion, so a model from another front end fails before any
        // extension runs.
        const auto graph = graph_of(model);
        const auto converted =
            m_extensions.reporting_errors([&] { return convert_graph(graph, Mode::full, &m_extensions); });
        // The counts come from the top-level graph's nodes only, not from sub-graphs or expanded
        // function bodies.
        send_op_counts(m_extensions, *graph);
        normalize(converted);
        return converted;
    }
    void convert(const std::shared_ptr<Model>& partially_converted) const override {
        // The model is converted in place, and the decoder transformations then run over the
        // result.
        m_extensions.reporting_errors([&] { convert_framework_nodes(partially_converted, &m_extensions); });
        normalize(partially_converted);
    }
    std::shared_ptr<Model> convert_partially(const frontend::InputModel::Ptr& model) const override {
        // Partial conversion and decoding return without normalize or telemetry, so framework
        // nodes stay as they are.
        return convert_graph(graph_of(model), Mode::partial, &m_extensions);
    }
    std::shared_ptr<Model> decode(const frontend::InputModel::Ptr& model) const override {
        return convert_graph(graph_of(model), Mode::decode, &m_extensions);
    }
    // The decoder transformations, in the order they were added.
    void normalize(const std::shared_ptr<Model>& model) const override {
        // Types are inferred again only when apply_transformations reports that it ran something.
        if (m_extensions.apply_transformations(model))
            model->validate_nodes_and_infer_types();
    }

    void add_extension(const std::shared_ptr<Extension>& extension) override { m_extensions.add(extension); }

protected:
    bool supported_impl(const std::vector<Any>& variants) const override {
        if (variants.empty())
            return false;
        const Any& model = variants[0];
        if (is_path(model)) {
            const auto path = path_of(model);
            std::string ext = path.extension().string();
            // The extension is compared in lower case, so "model.ONNX" is accepted without reading
            // the file.
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
            if (ext == ".onnx")
                return true;
            // For any other extension the file must be a regular file that parses as a model.
            std::ifstream file(path, std::ios::binary);
            return std::filesystem::is_regular_file(path) && file.is_open() && parses_as_model(file);
        }
        if (model.is<std::istream*>()) {
            auto* stream = model.as<std::istream*>();
            const auto start = stream->tellg();
            const bool parsed = parses_as_model(*stream);
            // Parsing may leave the stream failed or at its end. Clearing the flags and seeking
            // back lets load_impl read the same stream from where it started.
            stream->clear();
            stream->seekg(start);
            return parsed;
        }
        return false;
    }

    frontend::InputModel::Ptr load_impl(const std::vector<Any>& variants) const override {
        FRONT_END_GENERAL_CHECK(!variants.empty(), "Nothing to load: no model was given");
        // A second variant of type bool switches memory mapping of external data; without one,
        // mapping is on.
        const bool enable_mmap = variants.size() > 1 && variants[1].is<bool>() ? variants[1].as<bool>() : true;
        const Any& model = variants[0];
        if (is_path(model))
            return std::make_shared<InputModel>(read_model_file(path_of(model), enable_mmap));
        // A null stream pointer is refused here rather than dereferenced.
        FRONT_END_GENERAL_CHECK(model.is<std::istream*>() && model.as<std::istream*>(),
                                "The ONNX front end loads a model from a path or a stream");
        return std::make_shared<InputModel>(read_model_stream(*model.as<std::istream*>(), enable_mmap));
    }

private:
    // Holds every added extension and transformation for this front end, shared by all its
    // conversions.
    frontend::ExtensionHolder m_extensions{frontend::onnx::ConversionExtension::get_type_info_static()};
};

}  // namespace
}  // namespace qx::onnx_fe

QX_FRONTEND_C_API qx::frontend::FrontEndVersion get_api_version() { return QX_FRONTEND_API_VERSION; }

QX_FRONTEND_C_API qx::frontend::FrontEndPluginInfo* get_front_end_data() {
    // The info is allocated with new and returned without this library keeping a pointer to it.
    // The factory builds a fresh FrontEnd on each call.
    return new qx::frontend::FrontEndPluginInfo{"onnx", [] { return std::make_shared<qx::onnx_fe::FrontEnd>(); }};
}

// The translator table, one entry a line: "domain\top_type\tsince" (the default domain as "").
// The text lives as long as the library.
QX_FRONTEND_C_API const char* list_translators() {
    // Built once on the first call, so later calls return the same pointer. An entry in the
    // default domain has an empty first field, for example "\tRelu\t14\n".
    static const std::string text = [] {
        std::string lines;
        for (const auto& [key, translator] : qx::onnx_fe::translators().entries()) {
            const auto& [domain, op_type, since] = key;
            lines += domain + '\t' + op_type + '\t' + std::to_string(since) + '\n';
        }
        return lines;
    }();
    return text.c_str();
}
