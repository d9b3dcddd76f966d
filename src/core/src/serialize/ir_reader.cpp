// The IR reader: operations made by type and version, attributes set through visit_attributes,
// inputs connected from the edges.

#include "quorvix/core/ir_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <istream>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include <pugixml.hpp>

#include "ir_ports.hpp"
#include "ir_text.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/base/shared_buffer.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx {
namespace {

// The bytes of the weights, and the tensor that owns them.
struct Weights {
    // Holds the owner of the bytes, so constants that share the weights keep them alive through
    // this tensor.
    Tensor tensor;
    // Null with size 0 when there are no weights, so at() then rejects any request for more than
    // zero bytes.
    const char* data = nullptr;
    size_t size = 0;

    // `size` bytes at `offset`; qx::Exception when they are not all there.
    const char* at(uint64_t offset, uint64_t size_wanted, const std::string& layer) const {
        // The offset is compared first so that size - offset cannot wrap, and offset + size_wanted
        // is never formed, so it cannot overflow. With 100 bytes, offset 90 and 20 wanted give 20
        // > 10 and throw.
        QX_ASSERT(offset <= size && size_wanted <= size - offset, "Layer '", layer, "' needs ", size_wanted,
                  " bytes of weights at offset ", offset, ", but the weights hold ", size, " bytes");
        return data + offset;
    }
};

std::string layer_name(pugi::xml_node layer) {
    return layer.attribute("name").value();
}

// The runtime information of an <rt_info> section: texts, and maps for nested items.
AnyMap read_rt_map(pugi::xml_node parent) {
    // An item with a value attribute becomes a string, and one without becomes a nested map read
    // from its own children. A repeated name keeps the last item.
    AnyMap map;
    for (auto item : parent.children("attribute")) {
        const std::string key = item.attribute("name").value();
        if (auto value = item.attribute("value"))
            map[key] = std::string(value.value());
        else
            map[key] = read_rt_map(item);
    }
    return map;
}

void read_rt_info(pugi::xml_node parent, AnyMap& rt_info) {
    // Merges into the existing map, overwriting keys it already has. Without an <rt_info> child
    // nothing changes.
    if (auto section = parent.child("rt_info"))
        for (auto& [key, value] : read_rt_map(section))
            rt_info[key] = std::move(value);
}

// The strings of a string constant, stored as the writer's pack_strings describes.
std::vector<std::string> unpack_strings(const char* data, size_t size, const std::string& layer) {
    // Reads the index-th 32-bit word with memcpy, which works at any alignment, after checking
    // that the word lies inside the blob.
    auto word = [&](size_t index) {
        QX_ASSERT((index + 1) * sizeof(uint32_t) <= size, "Layer '", layer,
                  "': the strings in the weights are truncated");
        uint32_t value;
        std::memcpy(&value, data + index * sizeof(uint32_t), sizeof(value));
        return value;
    };
    // The layout is a count, then count + 1 offsets into the characters, then the characters. For
    // count 2, offsets 0, 3, 5 and the characters "abcde", the header takes 16 bytes and the
    // strings are "abc" and "de".
    const uint32_t count = word(0);
    // Widened to size_t before adding 2, so a count near the 32-bit limit cannot wrap the header
    // size.
    const size_t characters = (size_t{count} + 2) * sizeof(uint32_t);
    // Checked before reserve, so a huge count in a short blob fails without a large allocation.
    QX_ASSERT(characters <= size, "Layer '", layer, "': the strings in the weights are truncated");
    std::vector<std::string> strings;
    strings.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t begin = word(i + 1), end = word(i + 2);
        // Offsets are relative to the first character, so end may reach but not pass the bytes
        // after the header. In the example above, 5 <= 21 - 16.
        QX_ASSERT(begin <= end && end <= size - characters, "Layer '", layer,
                  "': the strings in the weights are malformed");
        strings.emplace_back(data + characters + begin, end - begin);
    }
    return strings;
}

class ModelReader;

// Sets the attributes of one operation from the layer's <data> element. Attributes the layer
// does not mention keep the operation's defaults.
class AttributeReader : public AttributeVisitor {
public:
    // When the layer has no <data>, m_data is a null node whose attributes are all missing, so
    // every read keeps the defaults.
    AttributeReader(pugi::xml_node layer, ModelReader& models)
        : m_layer(layer),
          m_data(layer.child("data")),
          m_models(models) {}

    using AttributeVisitor::on_adapter;
    void on_adapter(const std::string& name, ValueAccessor<void>& adapter) override;
    void on_adapter(const std::string& name, ValueAccessor<std::shared_ptr<Model>>& adapter) override;
    void on_adapter(const std::string& name, ValueAccessor<void*>& adapter) override;
    void on_adapter(const std::string& name, ValueAccessor<std::vector<std::string>>& adapter) override;
    // Strings are taken verbatim, without the trimming that numbers get.
    void on_adapter(const std::string& name, ValueAccessor<std::string>& adapter) override {
        read(name, adapter, [](std::string_view text, std::string& value) {
            value = text;
            return true;
        });
    }
    void on_adapter(const std::string& name, ValueAccessor<bool>& adapter) override {
        read(name, adapter, ir::bool_from_text);
    }

// Single numbers are trimmed before parsing, while the vector form passes the raw text to
// numbers_from_text.
#define QX_READ_NUMBERS(T)                                                                          \
    void on_adapter(const std::string& name, ValueAccessor<T>& adapter) override {                  \
        read(name, adapter, [](std::string_view text, T& value) {                                   \
            return ir::number_from_text(ir::trim(text), value);                                     \
        });                                                                                         \
    }                                                                                               \
    void on_adapter(const std::string& name, ValueAccessor<std::vector<T>>& adapter) override {     \
        read(name, adapter, ir::numbers_from_text<T>);                                              \
    }
    QX_READ_NUMBERS(double)
    QX_READ_NUMBERS(float)
    QX_READ_NUMBERS(int64_t)
    QX_READ_NUMBERS(int32_t)
    QX_READ_NUMBERS(int16_t)
    QX_READ_NUMBERS(int8_t)
    QX_READ_NUMBERS(uint64_t)
    QX_READ_NUMBERS(uint32_t)
    QX_READ_NUMBERS(uint16_t)
    QX_READ_NUMBERS(uint8_t)
#undef QX_READ_NUMBERS

private:
    // Parses the attribute's text with `parse` and hands the value to the adapter.
    template <class T, class Parse>
    void read(const std::string& name, ValueAccessor<T>& adapter, Parse parse) {
        // A missing attribute leaves the adapter untouched, so the operation keeps its default.
        const pugi::xml_attribute attribute = m_data.attribute(name.c_str());
        if (!attribute)
            return;
        // The text is parsed into a local first, so a bad text never reaches the adapter.
        T value{};
        if (!parse(std::string_view(attribute.value()), value))
            bad_value(name, attribute.value(), "");
        // A setter that rejects the value is reported as a bad value, with the setter's message
        // appended.
        try {
            adapter.set(value);
        } catch (const std::exception& error) {
            bad_value(name, attribute.value(), error.what());
        }
    }
    // Only a non-empty reason gets the ": " separator.
    [[noreturn]] void bad_value(const std::string& name, const std::string& text, const std::string& why) const {
        QX_THROW("Layer '", layer_name(m_layer), "' (", m_layer.attribute("type").value(),
                 ") has an invalid value \"", text, "\" for the attribute '", name, "'", why.empty() ? "" : ": ",
                 why);
    }
    // Where the layer's blob lies in the weights, or nullptr when it has none.
    const char* blob(uint64_t& size) const;
    // Both the type and the element type must match. Only then is a vector-of-strings "value" read
    // from the weights.
    bool is_string_constant() const {
        return std::string_view(m_layer.attribute("type").value()) == "Constant" &&
               std::string_view(m_data.attribute("element_type").value()) == "string";
    }

    pugi::xml_node m_layer;
    pugi::xml_node m_data;
    ModelReader& m_models;
};

// Builds models (the top one and sub-graph bodies) from their XML elements.
class ModelReader {
public:
    // The factory is kept by reference and must outlive the reader, while the weights are moved in
    // and owned.
    ModelReader(Weights weights, const OperationFactory& factory)
        : m_weights(std::move(weights)),
          m_factory(factory) {}

    std::shared_ptr<Model> read(pugi::xml_node parent);

    const Weights& weights() const { return m_weights; }
    // The variable of that id, made by a <variables> section read before.
    std::shared_ptr<op::util::Variable> variable(const std::string& id, const std::string& layer) const {
        auto it = m_variables.find(id);
        QX_ASSERT(it != m_variables.end(), "Layer '", layer, "' uses the variable '", id,
                  "', which no <variables> section declares");
        return it->second;
    }

private:
    VariableVector read_variables(pugi::xml_node parent);
    std::shared_ptr<Node> create(pugi::xml_node layer) const;
    std::shared_ptr<Node> create_by_extension(pugi::xml_node layer, const OutputVector& inputs);
    std::shared_ptr<Node> make_node(pugi::xml_node layer, const OutputVector& inputs);

    Weights m_weights;
    const OperationFactory& m_factory;
    // One variable per id across the model and its bodies.
    std::unordered_map<std::string, std::shared_ptr<op::util::Variable>> m_variables;
};

// Returns nullptr only when neither offset nor size is present. As soon as one is present, both
// are parsed without trimming, and Weights::at checks the range.
const char* AttributeReader::blob(uint64_t& size) const {
    const auto offset_attribute = m_data.attribute("offset");
    const auto size_attribute = m_data.attribute("size");
    if (!offset_attribute && !size_attribute)
        return nullptr;
    uint64_t offset = 0;
    if (!ir::number_from_text(offset_attribute.value(), offset))
        bad_value("offset", offset_attribute.value(), "");
    if (!ir::number_from_text(size_attribute.value(), size))
        bad_value("size", size_attribute.value(), "");
    return m_models.weights().at(offset, size, layer_name(m_layer));
}

void AttributeReader::on_adapter(const std::string& name, ValueAccessor<void>& adapter) {
    // The type-erased adapter is tried as a shape, a dimension, a variable and a port map, in that
    // order.
    if (auto* shape = dynamic_cast<ValueAccessor<PartialShape>*>(&adapter)) {
        read(name, *shape, ir::shape_from_text);
    } else if (auto* dimension = dynamic_cast<ValueAccessor<Dimension>*>(&adapter)) {
        read(name, *dimension, ir::dimension_from_text);
    } else if (auto* variable = dynamic_cast<ValueAccessor<std::shared_ptr<op::util::Variable>>*>(&adapter)) {
        read(name, *variable, [this](std::string_view id, std::shared_ptr<op::util::Variable>& value) {
            // An empty id sets no variable, and any other id must already be declared.
            value = id.empty() ? nullptr : m_models.variable(std::string(id), layer_name(m_layer));
            return true;
        });
    } else if (ir::read_port_map(m_layer, name, adapter)) {
        return;
    } else if (m_data.attribute(name.c_str())) {
        bad_value(name, m_data.attribute(name.c_str()).value(),
                  std::string("no form in IR files for ") + adapter.get_type_info().name);
    }
}

void AttributeReader::on_adapter(const std::string& name, ValueAccessor<std::shared_ptr<Model>>& adapter) {
    // Each <body> whose attribute names this one is read as a model by the same ModelReader, so
    // bodies share its weights and variables. With several matches, the last one set wins.
    for (auto body : m_layer.children("body"))
        if (name == body.attribute("attribute").value())
            adapter.set(m_models.read(body));
}

void AttributeReader::on_adapter(const std::string&, ValueAccessor<void*>& adapter) {
    uint64_t size = 0;
    const char* data = blob(size);
    if (!data)
        return;
    // The blob must exactly fill the operation's storage, for example 24 bytes for six f32 values.
    QX_ASSERT(size == adapter.size(), "Layer '", layer_name(m_layer), "' has ", size,
              " bytes of weights for an operation that holds ", adapter.size());
    auto* buffer = dynamic_cast<AttributeAdapter<std::shared_ptr<AlignedBuffer>>*>(&adapter);
    // Sharing is used only for an AlignedBuffer adapter, a non-empty blob and an address that is a
    // multiple of the default alignment. Otherwise the bytes are copied into the adapter's own
    // storage.
    if (buffer && size && reinterpret_cast<uintptr_t>(data) % AlignedBuffer::default_alignment == 0) {
        // The constant shares the weights' memory and keeps the weights alive.
        const Tensor& owner = m_models.weights().tensor;
        buffer->set(std::make_shared<SharedBuffer<Tensor>>(const_cast<char*>(data), size, owner));
    } else if (size) {
        std::memcpy(adapter.get_ptr(), data, size);
    }
}

void AttributeReader::on_adapter(const std::string& name, ValueAccessor<std::vector<std::string>>& adapter) {
    uint64_t size = 0;
    // Only the "value" of a string Constant comes from the weights, and such a constant without
    // offset and size keeps its default. Any other string list is the attribute text split by
    // ir::split_escaped.
    if (name == "value" && is_string_constant()) {
        if (const char* data = blob(size))
            adapter.set(unpack_strings(data, size, layer_name(m_layer)));
    } else {
        read(name, adapter, [](std::string_view text, std::vector<std::string>& value) {
            value = ir::split_escaped(text);
            return true;
        });
    }
}

VariableVector ModelReader::read_variables(pugi::xml_node parent) {
    VariableVector variables;
    // Ids are shared across the whole read. The first declaration of an id makes the variable, and
    // later ones with that id reuse it even when their element type or shape differ.
    for (auto item : parent.child("variables").children("variable")) {
        const std::string id = item.attribute("id").value();
        auto& variable = m_variables[id];
        if (!variable) {
            op::util::VariableInfo info;
            info.variable_id = id;
            // A missing element_type defaults to "dynamic" and a missing shape to "...".
            info.data_type = element::Type(std::string(item.attribute("element_type").as_string("dynamic")));
            QX_ASSERT(ir::shape_from_text(item.attribute("shape").as_string("..."), info.data_shape),
                      "The variable '", id, "' has an invalid shape \"", item.attribute("shape").value(), "\"");
            variable = std::make_shared<op::util::Variable>(info);
        }
        // Each declared entry is listed for this graph, including ids first declared by another
        // graph.
        variables.push_back(variable);
    }
    return variables;
}

std::shared_ptr<Node> ModelReader::create(pugi::xml_node layer) const {
    const std::string type = layer.attribute("type").value();
    const std::string version = layer.attribute("version").value();
    std::shared_ptr<Node> node;
    int number = 0;
    // The version must be "opset" followed by a number, as "opset8" gives 8, and must also be
    // among the available opsets. Anything else leaves node null.
    if (version.starts_with("opset") && ir::number_from_text(std::string_view(version).substr(5), number) &&
        get_available_opsets().count(version))
        node = get_opset(number).create(type);
    // Also reached when the opset exists but has no operation of that type.
    if (!node)
        QX_THROW("Cannot create the layer '", layer_name(layer), "': no operation of type '", type,
                 "' in version '", version, "'");
    return node;
}

// The operation an extension builds for the layer (inputs set, attributes read, validated), or
// nullptr when no extension provides its type.
std::shared_ptr<Node> ModelReader::create_by_extension(pugi::xml_node layer, const OutputVector& inputs) {
    // An empty factory, or one that returns no outputs, declines the layer. Otherwise the node of
    // the first output is taken as the operation.
    if (!m_factory)
        return nullptr;
    AttributeReader attributes(layer, *this);
    const OutputVector outputs =
        m_factory(layer.attribute("type").value(), layer.attribute("version").value(), inputs, attributes);
    return outputs.empty() ? nullptr : outputs[0].get_node_shared_ptr();
}

std::shared_ptr<Node> ModelReader::make_node(pugi::xml_node layer, const OutputVector& inputs) {
    // An extension's operation is used as returned; only the built-in path reads attributes, sets
    // inputs and validates here. Both paths then read runtime info and output names.
    std::shared_ptr<Node> node = create_by_extension(layer, inputs);
    if (node) {
        node->set_friendly_name(layer_name(layer));
    } else {
        node = create(layer);
        node->set_friendly_name(layer_name(layer));
        AttributeReader attributes(layer, *this);
        // Attributes are read before the inputs are set and the types inferred, since validation
        // uses them. A false from visit_attributes aborts.
        QX_ASSERT(node->visit_attributes(attributes), "Layer '", layer_name(layer),
                  "' failed to read its attributes");
        node->set_arguments(inputs);
        node->validate_and_infer_types();
    }

    read_rt_info(layer, node->get_rt_info());
    // The runtime info of the input ports is matched to node inputs by position in document order.
    size_t i = 0;
    for (auto port : layer.child("input").children("port"))
        read_rt_info(port, node->input(i++).get_rt_info());
    size_t j = 0;
    for (auto port : layer.child("output").children("port")) {
        // A layer may declare fewer output ports than the operation has, and outputs without a
        // port get no names.
        QX_ASSERT(j < node->get_output_size(), "Layer '", layer_name(layer), "' declares more outputs than its ",
                  node->get_type_name(), " operation has (", node->get_output_size(), ")");
        Output<Node> output = node->output(j++);
        if (auto names = port.attribute("names")) {
            const auto list = ir::split_escaped(names.value());
            output.set_names(TensorNames(list.begin(), list.end()));
        }
        read_rt_info(port, output.get_rt_info());
    }
    return node;
}

// Layers are made once every layer they consume exists, whatever the order of the file.
std::shared_ptr<Model> ModelReader::read(pugi::xml_node parent) {
    // A graph without a <layers> element is a damaged or foreign file, not an empty model.
    QX_ASSERT(parent.child("layers"), "The model XML has no <layers> element in <", parent.name(), ">");
    // Variables come first so that layers, and the bodies read while making them, find them by id.
    const VariableVector variables = read_variables(parent);

    // Holds per-layer state for a topological sort. waiting counts the edges whose source is not
    // made yet, and consumers holds one entry per outgoing edge. A source feeding two inputs of
    // one layer therefore decrements it twice, matching the two increments.
    struct Layer {
        pugi::xml_node xml;
        std::vector<pugi::xml_node> input_ports;
        std::unordered_map<std::string, size_t> input_index;   // port id -> input index
        std::unordered_map<std::string, size_t> output_index;  // port id -> output index
        std::vector<std::pair<size_t, std::string>> sources;   // per input: layer index, port id
        std::vector<bool> connected;
        std::vector<size_t> consumers;
        size_t waiting = 0;
        std::shared_ptr<Node> node;
    };
    std::vector<Layer> layers;
    std::unordered_map<std::string, size_t> by_id;
    for (auto xml : parent.child("layers").children("layer")) {
        Layer layer{xml, {}, {}, {}, {}, {}, {}, 0, nullptr};
        for (auto port : xml.child("input").children("port")) {
            layer.input_index[port.attribute("id").value()] = layer.input_ports.size();
            layer.input_ports.push_back(port);
        }
        size_t outputs = 0;
        for (auto port : xml.child("output").children("port"))
            layer.output_index[port.attribute("id").value()] = outputs++;
        layer.sources.resize(layer.input_ports.size());
        layer.connected.resize(layer.input_ports.size());
        // Layer ids must be unique, since edges refer to layers by id.
        QX_ASSERT(by_id.emplace(xml.attribute("id").value(), layers.size()).second, "Two layers have the id '",
                  xml.attribute("id").value(), "'");
        layers.push_back(std::move(layer));
    }

    auto find_layer = [&](const char* id) {
        auto it = by_id.find(id);
        QX_ASSERT(it != by_id.end(), "An edge names the layer '", id, "', which does not exist");
        return it->second;
    };
    // Each edge connects one input port. The source's output port id is checked only when the
    // consumer is made, because output ids are resolved at that point.
    for (auto edge : parent.child("edges").children("edge")) {
        const size_t from = find_layer(edge.attribute("from-layer").value());
        Layer& to = layers[find_layer(edge.attribute("to-layer").value())];
        const auto input = to.input_index.find(edge.attribute("to-port").value());
        QX_ASSERT(input != to.input_index.end(), "Layer '", layer_name(to.xml), "' has no input port '",
                  edge.attribute("to-port").value(), "'");
        QX_ASSERT(!to.connected[input->second], "The input port '", input->first, "' of layer '",
                  layer_name(to.xml), "' has two edges");
        to.connected[input->second] = true;
        to.sources[input->second] = {from, edge.attribute("from-port").value()};
        // The consumer's index is derived from its address, which is stable because layers no
        // longer grows.
        layers[from].consumers.push_back(static_cast<size_t>(&to - layers.data()));
        ++to.waiting;
    }

    std::deque<size_t> ready;
    for (size_t index = 0; index < layers.size(); ++index) {
        const Layer& layer = layers[index];
        // Every input port needs exactly one edge: a second edge failed above, and a missing one
        // fails here.
        for (size_t i = 0; i < layer.connected.size(); ++i)
            QX_ASSERT(layer.connected[i], "The input port '", layer.input_ports[i].attribute("id").value(),
                      "' of layer '", layer_name(layer.xml), "' has no edge");
        // Layers without inputs seed the queue, in file order.
        if (layer.waiting == 0)
            ready.push_back(index);
    }
    size_t made = 0;
    // A layer is queued only when all its sources are made, so each layer is made once. Layers on
    // a cycle never reach zero: with A feeding B and B feeding A, both wait for 1, the queue
    // starts empty, and 0 of 2 are made.
    for (; !ready.empty(); ready.pop_front(), ++made) {
        Layer& layer = layers[ready.front()];
        OutputVector inputs;
        for (const auto& [from, port] : layer.sources) {
            const Layer& source = layers[from];
            const auto output = source.output_index.find(port);
            QX_ASSERT(output != source.output_index.end(), "Layer '", layer_name(source.xml),
                      "' has no output port '", port, "'");
            // The source's node exists, because this layer became ready only after every source
            // was made.
            inputs.push_back(source.node->output(output->second));
        }
        layer.node = make_node(layer.xml, inputs);
        for (size_t consumer : layer.consumers)
            if (--layers[consumer].waiting == 0)
                ready.push_back(consumer);
    }
    QX_ASSERT(made == layers.size(), "The layers of the model form a cycle");

    ParameterVector parameters;
    ResultVector results;
    SinkVector sinks;
    // Parameters, results and other sinks are collected in the file order of their layers, not in
    // the order they were made.
    for (const Layer& layer : layers) {
        if (auto parameter = as_type_ptr<op::v0::Parameter>(layer.node))
            parameters.push_back(parameter);
        else if (auto result = as_type_ptr<op::v0::Result>(layer.node))
            results.push_back(result);
        else if (auto sink = as_type_ptr<op::Sink>(layer.node))
            sinks.push_back(sink);
    }
    auto model = std::make_shared<Model>(results, sinks, parameters, variables, parent.attribute("name").value());
    read_rt_info(parent, model->get_rt_info());
    return model;
}

std::shared_ptr<Model> read_document(const pugi::xml_document& document,
                                     Weights weights,
                                     const OperationFactory& factory) {
    const auto net = document.child("net");
    // The root must be <net> with a version of exactly "10" or "11", so other spellings such as
    // "11.0" are rejected.
    QX_ASSERT(net, "The model XML has no <net> element");
    const std::string version = net.attribute("version").value();
    QX_ASSERT(version == "10" || version == "11", "Unsupported IR version '", version,
              "': this reader reads versions 10 and 11");
    // One ModelReader reads the top graph and every body, sharing the weights and variables among
    // them.
    return ModelReader(std::move(weights), factory).read(net);
}

Weights weights_of(const Tensor& tensor) {
    Weights weights;
    // An empty tensor leaves no weights, so any layer with a non-empty blob fails in Weights::at.
    if (tensor) {
        // Blob offsets address the bytes directly, which needs a dense tensor.
        QX_ASSERT(tensor.is_continuous(), "The weights tensor must be dense");
        weights.tensor = tensor;
        weights.data = static_cast<const char*>(tensor.data());
        weights.size = tensor.get_byte_size();
    }
    return weights;
}

}  // namespace

std::shared_ptr<Model> read_ir(const std::string& xml_text, const Tensor& weights, const OperationFactory& factory) {
    pugi::xml_document document;
    // Parse errors report pugixml's description and the byte offset in the text.
    const pugi::xml_parse_result parsed = document.load_buffer(xml_text.data(), xml_text.size());
    QX_ASSERT(parsed, "Cannot parse the model XML: ", parsed.description(), " at offset ", parsed.offset);
    return read_document(document, weights_of(weights), factory);
}

std::shared_ptr<Model> read_ir(std::istream& xml, const Tensor& weights, const OperationFactory& factory) {
    // The whole stream is read into memory before parsing.
    const std::string text{std::istreambuf_iterator<char>(xml), std::istreambuf_iterator<char>()};
    return read_ir(text, weights, factory);
}

namespace {

// The weights file as a u8 tensor over a private mapping of it; the mapping lives as long as
// the tensor or any constant sharing it.
Tensor map_weights_file(const std::filesystem::path& path, size_t size) {
    // An empty file gets an empty tensor without mmap, which rejects a zero length.
    if (size == 0)
        return Tensor(element::u8, Shape{0});
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    QX_ASSERT(fd >= 0, "Cannot open the weights file ", path);
    // With MAP_PRIVATE, writes through the writable mapping stay private and never reach the file.
    // The descriptor is closed right away, and the mapping stays valid without it.
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    QX_ASSERT(address != MAP_FAILED, "Cannot map the weights file ", path);
    // The deleter unmaps the file when the last owner of the mapping is released.
    std::shared_ptr<void> mapping(address, [size](void* a) { ::munmap(a, size); });
    return Tensor(element::u8, Shape{size}, address, {}, std::move(mapping));
}

Tensor read_weights_file(const std::filesystem::path& path, size_t size) {
    std::ifstream bin(path, std::ios::binary);
    QX_ASSERT(bin.is_open(), "Cannot open the weights file ", path);
    Tensor weights(element::u8, Shape{size});
    // Reads exactly the size found on disk, and a shorter read throws.
    bin.read(static_cast<char*>(weights.data()), static_cast<std::streamsize>(size));
    QX_ASSERT(bin.gcount() == static_cast<std::streamsize>(size), "Cannot read the weights file ", path);
    return weights;
}

}  // namespace

std::shared_ptr<Model> read_ir(const std::filesystem::path& xml_path,
                               const std::filesystem::path& bin_path,
                               const OperationFactory& factory,
                               bool map_weights) {
    std::ifstream xml(xml_path, std::ios::binary);
    QX_ASSERT(xml.is_open(), "Cannot open the model file ", xml_path);

    std::filesystem::path weights_path = bin_path;
    // With no explicit weights path, a .bin next to the XML is used when it exists. Otherwise the
    // model is read without weights.
    if (weights_path.empty()) {
        weights_path = std::filesystem::path(xml_path).replace_extension(".bin");
        if (!std::filesystem::exists(weights_path))
            return read_ir(xml, Tensor(), factory);
    }
    // An explicit or found path must be a regular file, and its current size fixes how much is
    // mapped or read.
    QX_ASSERT(std::filesystem::is_regular_file(weights_path), "Cannot open the weights file ", weights_path);
    const auto size = static_cast<size_t>(std::filesystem::file_size(weights_path));
    // map_weights chooses between a private mapping and a full read into an owned tensor.
    const Tensor weights = map_weights ? map_weights_file(weights_path, size) : read_weights_file(weights_path, size);
    return read_ir(xml, weights, factory);
}

}  // namespace qx
