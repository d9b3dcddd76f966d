// The IR writer: a model as an XML document (pugixml) and a stream of weights.

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <pugixml.hpp>

#include "ir_ports.hpp"
#include "ir_text.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/op/constant.hpp"

namespace qx {
namespace {

// Blob bytes, including the uint32 header of packed strings, are copied from memory as they lie.
// The file's byte order therefore matches only on little-endian machines.
static_assert(std::endian::native == std::endian::little, "the weights file is little-endian");

// A text as the XML keeps it: a NUL would end it there and the rest would be lost on reading,
// so such a text is refused, shown with the NUL written as \0.
const char* xml_text(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos) {
        std::string shown;
        for (const char c : text)
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        QX_THROW("Cannot save the ", what, " '", shown, "': it holds a NUL character, which the IR file cannot keep");
    }
    // The pointer is into `text`, so it must be used while that string lives. Callers here either
    // assign it at once or only want the NUL check.
    return text.c_str();
}

// Blobs start at multiples of this, so constants that share the weights' memory are aligned as
// allocated ones are.
constexpr uint64_t weights_alignment = 64;

// Appends blobs to the weights stream; identical blobs are stored once.
class WeightsWriter {
public:
    explicit WeightsWriter(std::ostream& out) : m_out(out) {}

    // The offset of the bytes in the weights. `data` must stay valid until writing ends.
    uint64_t write(const void* data, size_t size) {
        const std::string_view bytes(static_cast<const char*>(data), size);
        const size_t hash = std::hash<std::string_view>{}(bytes);
        auto [first, last] = m_blobs.equal_range(hash);
        for (auto it = first; it != last; ++it)
            if (it->second.bytes == bytes)
                return it->second.offset;
        // Rounds the end of the stream up to the alignment: at m_size 100 the offset is 128, and
        // 28 zero bytes pad the gap. At m_size 0 the offset is 0 and nothing is padded.
        const uint64_t offset = (m_size + weights_alignment - 1) / weights_alignment * weights_alignment;
        static const char zeros[weights_alignment] = {};
        // The gap is always under 64 bytes, so the zeros array covers it.
        m_out.write(zeros, static_cast<std::streamsize>(offset - m_size));
        m_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        QX_ASSERT(m_out.good(), "Cannot write the weights");
        m_size = offset + size;
        m_blobs.emplace(hash, Blob{bytes, offset});
        return offset;
    }

    // The same for bytes made only for writing: the writer keeps them.
    uint64_t write_owned(std::string bytes) {
        // A deque keeps each stored string in place as more are added, so the views kept in
        // m_blobs stay valid. A vector that grew would move the strings, and a short string's
        // characters would move with them.
        m_owned.push_back(std::move(bytes));
        return write(m_owned.back().data(), m_owned.back().size());
    }

private:
    struct Blob {
        std::string_view bytes;
        uint64_t offset;
    };
    std::ostream& m_out;
    // The stream's length so far, padding included; the next blob is aligned from here.
    uint64_t m_size = 0;
    // A multimap, because different contents can share one hash.
    std::unordered_multimap<size_t, Blob> m_blobs;
    std::deque<std::string> m_owned;
};

// The strings of a string constant as stored in the weights: the count (uint32), count + 1
// offsets (uint32) of the strings within the characters that follow, then the characters.
std::string pack_strings(const std::vector<std::string>& strings) {
    // The header starts as the count and the first offset, 0. For {"ab", "c"} it becomes 2, 0, 2,
    // 3, followed by "abc": 16 + 3 = 19 bytes.
    std::vector<uint32_t> header{static_cast<uint32_t>(strings.size()), 0};
    std::string characters;
    for (const std::string& s : strings) {
        characters += s;
        // Offsets are cumulative, so checking the running total keeps each offset within uint32.
        QX_ASSERT(characters.size() <= UINT32_MAX, "String constant too large for the weights file");
        header.push_back(static_cast<uint32_t>(characters.size()));
    }
    std::string packed(header.size() * sizeof(uint32_t), '\0');
    std::memcpy(packed.data(), header.data(), packed.size());
    return packed + characters;
}

// Runtime information as <attribute name=".." value=".."/> items; maps nest.
void write_rt_map(pugi::xml_node parent, const AnyMap& map);

// The text of a value that reads back from its own text, or of one of the core's value types
// whose text its constructor reads; nothing for a value without a text form (pointers, masks and
// other held objects).
std::optional<std::string> rt_value_text(const Any& value) {
    if (value.is<std::string>())
        return value.as<std::string>();
    if (value.is<Layout>())
        return value.as<Layout>().to_string();
    if (value.is<element::Type>())
        return value.as<element::Type>().to_string();
    if (value.is<PartialShape>())
        return value.as<PartialShape>().to_string();
    if (value.is<Dimension>())
        return value.as<Dimension>().to_string();
    // Any other value is written only if a clone can read its own text back. That way the file
    // never holds a text its type cannot parse. The clone leaves `value` untouched, and a throwing
    // read means no text.
    const std::string text = value.impl()->to_string();
    try {
        std::istringstream in(text);
        value.impl()->clone()->read_from_stream(in);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return text;
}

void write_rt_item(pugi::xml_node parent, const std::string& key, const Any& value) {
    if (value.empty())
        return;
    const AnyMap* nested = nullptr;
    // A map, or a non-null Meta, becomes an element with a name and nested items but no value. A
    // null Meta pointer falls through to the text check.
    if (value.is<AnyMap>())
        nested = &value.as<AnyMap>();
    else if (value.is<std::shared_ptr<Meta>>() && value.as<std::shared_ptr<Meta>>())
        nested = &value.as<std::shared_ptr<Meta>>()->as_map();
    if (nested) {
        auto item = parent.append_child("attribute");
        item.append_attribute("name") = xml_text(key, "runtime information key");
        write_rt_map(item, *nested);
    } else if (auto text = rt_value_text(value)) {
        auto item = parent.append_child("attribute");
        item.append_attribute("name") = xml_text(key, "runtime information key");
        item.append_attribute("value") = xml_text(*text, "runtime information value");
    }
}

void write_rt_map(pugi::xml_node parent, const AnyMap& map) {
    for (const auto& [key, value] : map)
        write_rt_item(parent, key, value);
}

// An <rt_info> section, left out when nothing in the map can be written.
void write_rt_info(pugi::xml_node parent, const AnyMap& map) {
    if (map.empty())
        return;
    auto section = parent.append_child("rt_info");
    write_rt_map(section, map);
    // The section is dropped again if every item was skipped, for example when all values lacked a
    // text form.
    if (!section.first_child())
        parent.remove_child(section);
}

// Declared early because attribute writing needs the model writer for bodies and weights.
class ModelWriter;

// Writes the attributes of one operation into the layer's <data> element.
class AttributeWriter : public AttributeVisitor {
public:
    AttributeWriter(const Node& node, pugi::xml_node layer, ModelWriter& models);

    using AttributeVisitor::on_adapter;
    void on_adapter(const std::string& name, ValueAccessor<void>& adapter) override;
    void on_adapter(const std::string& name, ValueAccessor<std::shared_ptr<Model>>& adapter) override;
    void on_adapter(const std::string& name, ValueAccessor<void*>& adapter) override;
    void on_adapter(const std::string& name, ValueAccessor<std::vector<std::string>>& adapter) override;
    void on_adapter(const std::string& name, ValueAccessor<std::string>& adapter) override {
        put(name, adapter.get());
    }
    void on_adapter(const std::string& name, ValueAccessor<bool>& adapter) override {
        put(name, ir::bool_to_text(adapter.get()));
    }

// One pair for each numeric type, covering the scalar and the list form. number_to_text gives the
// shortest text that reads back to the same value.
#define QX_WRITE_NUMBERS(T)                                                                          \
    void on_adapter(const std::string& name, ValueAccessor<T>& adapter) override {                  \
        put(name, ir::number_to_text(adapter.get()));                                               \
    }                                                                                               \
    void on_adapter(const std::string& name, ValueAccessor<std::vector<T>>& adapter) override {     \
        put(name, ir::numbers_to_text(adapter.get()));                                              \
    }
    QX_WRITE_NUMBERS(double)
    QX_WRITE_NUMBERS(float)
    QX_WRITE_NUMBERS(int64_t)
    QX_WRITE_NUMBERS(int32_t)
    QX_WRITE_NUMBERS(int16_t)
    QX_WRITE_NUMBERS(int8_t)
    QX_WRITE_NUMBERS(uint64_t)
    QX_WRITE_NUMBERS(uint32_t)
    QX_WRITE_NUMBERS(uint16_t)
    QX_WRITE_NUMBERS(uint8_t)
#undef QX_WRITE_NUMBERS

    // Drops an empty <data> element.
    void finish();

private:
    void put(const std::string& name, const std::string& text);
    bool is_string_constant() const;
    [[noreturn]] void unwritable(const std::string& name, const std::string& what) const;

    const Node& m_node;
    pugi::xml_node m_layer;
    // Created in the constructor, so <data> is the layer's first child, ahead of any <body> or
    // port map the visit adds.
    pugi::xml_node m_data;
    ModelWriter& m_models;
};

// Writes models (the top one and sub-graph bodies) into XML elements.
class ModelWriter {
public:
    ModelWriter(WeightsWriter& weights, IRVersion version) : m_weights(weights), m_version(version) {}

    // <layers>, <edges>, <variables> and <rt_info> of `model` into `parent`.
    void write(const Model& model, pugi::xml_node parent);

    WeightsWriter& weights() { return m_weights; }
    // IR 10 writes every dynamic dimension as "-1".
    bool intervals() const { return m_version != IRVersion::IR_V10; }
    // IR 10 files get no <rt_info> sections at all.
    bool rt_info() const { return m_version != IRVersion::IR_V10; }
    // Variables met in attributes, for the <variables> section of the model being written.
    void note_variable(const std::shared_ptr<op::util::Variable>& variable);

private:
    void write_layer(const std::shared_ptr<Node>& node, size_t id, pugi::xml_node layers);
    void write_port(pugi::xml_node parent, size_t id, const element::Type& type, const PartialShape& shape);
    void write_variables(const Model& model, pugi::xml_node parent);

    WeightsWriter& m_weights;
    IRVersion m_version;
    // Cleared for each model written and restored afterwards, so a body's variables stay out of
    // the enclosing model's list.
    std::vector<std::shared_ptr<op::util::Variable>> m_noted_variables;
};

AttributeWriter::AttributeWriter(const Node& node, pugi::xml_node layer, ModelWriter& models)
    : m_node(node),
      m_layer(layer),
      m_data(layer.append_child("data")),
      m_models(models) {}

// Must run after the attribute visit, once every attribute has had its chance to add to <data>.
void AttributeWriter::finish() {
    if (!m_data.first_attribute())
        m_layer.remove_child(m_data);
}

void AttributeWriter::put(const std::string& name, const std::string& text) {
    // This check also applies to the "offset" and "size" written for raw memory, so an operation
    // that also reports its own attribute named "offset" fails here.
    QX_ASSERT(!m_data.attribute(name.c_str()), "Operation ", m_node.get_friendly_name(), " (",
              m_node.get_type_name(), ") reports the attribute ", name, " twice");
    m_data.append_attribute(name.c_str()) = text.c_str();
}

void AttributeWriter::unwritable(const std::string& name, const std::string& what) const {
    QX_THROW("Cannot write the attribute '", name, "' of operation ", m_node.get_friendly_name(), " (",
             m_node.get_type_name(), "): ", what);
}

// This is only true if the constant reported element_type before value in the same visit.
// Otherwise its strings are written as an escaped list.
bool AttributeWriter::is_string_constant() const {
    return std::string_view(m_node.get_type_name()) == "Constant" &&
           std::string_view(m_data.attribute("element_type").value()) == "string";
}

void AttributeWriter::on_adapter(const std::string& name, ValueAccessor<void>& adapter) {
    // Only these accessor types have a text form here. Any other type goes to the port-map writer
    // and throws if that writer does not take it.
    if (auto* shape = dynamic_cast<ValueAccessor<PartialShape>*>(&adapter)) {
        put(name, ir::shape_to_text(shape->get(), m_models.intervals()));
    } else if (auto* dimension = dynamic_cast<ValueAccessor<Dimension>*>(&adapter)) {
        put(name, ir::dimension_to_text(dimension->get(), m_models.intervals()));
    } else if (auto* variable = dynamic_cast<ValueAccessor<std::shared_ptr<op::util::Variable>>*>(&adapter)) {
        const auto& value = variable->get();
        // A null variable is written as an empty id and is not noted.
        put(name, value ? value->get_info().variable_id : "");
        m_models.note_variable(value);
    } else if (!ir::write_port_map(m_layer, name, adapter)) {
        unwritable(name, std::string("no form in IR files for ") + adapter.get_type_info().name);
    }
}

void AttributeWriter::on_adapter(const std::string& name, ValueAccessor<std::shared_ptr<Model>>& adapter) {
    // A null model still leaves a <body> naming the attribute, with no content. A non-null model
    // is written into it through the same model writer, with its own layers and edges.
    auto body = m_layer.append_child("body");
    body.append_attribute("attribute") = name.c_str();
    if (const auto& model = adapter.get()) {
        body.append_attribute("name") = xml_text(model->get_friendly_name(), "model name");
        m_models.write(*model, body);
    }
}

// Raw memory goes to the weights; the layer records where ("offset" and "size"), so an
// operation has at most one such attribute.
void AttributeWriter::on_adapter(const std::string& name, ValueAccessor<void*>& adapter) {
    // Raw memory and packed strings both record "offset", so this refuses a second attribute of
    // either kind.
    if (m_data.attribute("offset"))
        unwritable(name, "a second raw-memory attribute");
    size_t size = adapter.size();
    // A constant may sit on a larger buffer than its values fill.
    if (const auto* constant = dynamic_cast<const op::v0::Constant*>(&m_node))
        size = std::min(size, constant->get_byte_size());
    // Zero bytes are not stored; the layer then records offset 0 and size 0.
    const uint64_t offset = size ? m_models.weights().write(adapter.get_ptr(), size) : 0;
    put("offset", ir::number_to_text(offset));
    put("size", ir::number_to_text(size));
}

void AttributeWriter::on_adapter(const std::string& name, ValueAccessor<std::vector<std::string>>& adapter) {
    // Strings of a string constant go to the weights in packed form. Other string lists are
    // escaped, so {"a,b", "c"} becomes a\,b,c.
    if (name == "value" && is_string_constant()) {
        std::string packed = pack_strings(adapter.get());
        const size_t size = packed.size();
        put("offset", ir::number_to_text(m_models.weights().write_owned(std::move(packed))));
        put("size", ir::number_to_text(size));
    } else {
        put(name, ir::join_escaped(adapter.get()));
    }
}

void ModelWriter::note_variable(const std::shared_ptr<op::util::Variable>& variable) {
    // Pointer comparison keeps each variable once; a null pointer is ignored.
    if (variable && std::find(m_noted_variables.begin(), m_noted_variables.end(), variable) ==
                        m_noted_variables.end())
        m_noted_variables.push_back(variable);
}

// Parameters first and results last, each in the model's order, so the reader restores both
// lists from the order of the layers; the operations between them in topological order.
void ModelWriter::write(const Model& model, pugi::xml_node parent) {
    // Bodies are written from inside an attribute visit, which calls this method again. The
    // enclosing model's noted variables are set aside here and put back at the end. The moved-from
    // vector is cleared because its contents are unspecified.
    const auto saved_variables = std::move(m_noted_variables);
    m_noted_variables.clear();

    std::unordered_set<const Node*> ends;
    NodeVector order;
    for (const auto& parameter : model.get_parameters()) {
        ends.insert(parameter.get());
        order.push_back(parameter);
    }
    for (const auto& result : model.get_results())
        ends.insert(result.get());
    // The ordered operations come in topological order; parameters and results are skipped so each
    // appears only once.
    for (const auto& node : model.get_ordered_ops())
        if (!ends.count(node.get()))
            order.push_back(node);
    for (const auto& result : model.get_results())
        order.push_back(result);

    std::unordered_map<const Node*, size_t> ids;
    auto layers = parent.append_child("layers");
    // A layer's id is its position in `order`. All ids are known before any edge is written.
    for (size_t id = 0; id < order.size(); ++id) {
        ids[order[id].get()] = id;
        write_layer(order[id], id, layers);
    }

    auto edges = parent.append_child("edges");
    for (size_t id = 0; id < order.size(); ++id) {
        const Node& node = *order[id];
        for (size_t i = 0; i < node.get_input_size(); ++i) {
            const Output<Node> source = node.input_value(i);
            const auto from = ids.find(source.get_node());
            QX_ASSERT(from != ids.end(), "Operation ", node.get_friendly_name(),
                      " consumes an operation outside the model");
            auto edge = edges.append_child("edge");
            edge.append_attribute("from-layer") = from->second;
            // Output ports are numbered after the inputs, as in write_layer. For a node with 2
            // inputs, output 0 is port 2.
            edge.append_attribute("from-port") = source.get_node()->get_input_size() + source.get_index();
            edge.append_attribute("to-layer") = id;
            edge.append_attribute("to-port") = i;
        }
    }

    write_variables(model, parent);
    if (rt_info())
        write_rt_info(parent, model.get_rt_info());
    m_noted_variables = saved_variables;
}

void ModelWriter::write_variables(const Model& model, pugi::xml_node parent) {
    // The model's own variables come first, then noted variables it does not list, each compared
    // by pointer. No section is written when both are empty.
    auto variables = model.get_variables();
    for (const auto& variable : m_noted_variables)
        if (std::find(variables.begin(), variables.end(), variable) == variables.end())
            variables.push_back(variable);
    if (variables.empty())
        return;
    auto section = parent.append_child("variables");
    for (const auto& variable : variables) {
        const auto& info = variable->get_info();
        auto item = section.append_child("variable");
        item.append_attribute("id") = info.variable_id.c_str();
        item.append_attribute("element_type") = info.data_type.to_string().c_str();
        item.append_attribute("shape") = ir::shape_to_text(info.data_shape, intervals()).c_str();
    }
}

void ModelWriter::write_port(pugi::xml_node parent, size_t id, const element::Type& type, const PartialShape& shape) {
    auto port = parent.append_child("port");
    port.append_attribute("id") = id;
    port.append_attribute("precision") = type.to_string().c_str();
    // The flag marks a dynamic rank; each dimension iterated from the shape becomes a <dim>, so
    // rank 0 has none.
    if (!shape.rank_is_static())
        port.append_attribute("dynamic_rank") = "true";
    for (const Dimension& dimension : shape)
        port.append_child("dim").text() = ir::dimension_to_text(dimension, intervals()).c_str();
}

void ModelWriter::write_layer(const std::shared_ptr<Node>& node, size_t id, pugi::xml_node layers) {
    auto layer = layers.append_child("layer");
    layer.append_attribute("id") = id;
    // Type and version come from the operation's type info, which lets the reader pick the
    // operation class.
    layer.append_attribute("name") = xml_text(node->get_friendly_name(), "operation name");
    layer.append_attribute("type") = node->get_type_info().name;
    layer.append_attribute("version") = node->get_type_info().version_id;

    // The visit fills <data> and may add <body> or port-map children. finish() then drops <data>
    // if it stayed empty.
    AttributeWriter attributes(*node, layer, *this);
    QX_ASSERT(node->visit_attributes(attributes), "Operation ", node->get_friendly_name(),
              " failed to report its attributes");
    attributes.finish();

    if (rt_info())
        write_rt_info(layer, node->get_rt_info());

    const size_t inputs = node->get_input_size();
    if (inputs) {
        auto section = layer.append_child("input");
        // Input ports take ids 0 to inputs - 1, each with its own runtime information.
        for (size_t i = 0; i < inputs; ++i) {
            write_port(section, i, node->get_input_element_type(i), node->get_input_partial_shape(i));
            if (rt_info())
                write_rt_info(section.last_child(), node->input(i).get_rt_info());
        }
    }
    if (node->get_output_size()) {
        auto section = layer.append_child("output");
        for (size_t j = 0; j < node->get_output_size(); ++j) {
            const Output<Node> output = node->output(j);
            write_port(section, inputs + j, output.get_element_type(), output.get_partial_shape());
            auto port = section.last_child();
            const TensorNames& names = output.get_names();
            // Every name is checked for a NUL before the escaped join, so {"a", "b,c"} becomes
            // a,b\,c.
            for (const auto& name : names)
                xml_text(name, "tensor name");
            if (!names.empty())
                port.append_attribute("names") =
                    ir::join_escaped(std::vector<std::string>(names.begin(), names.end())).c_str();
            if (rt_info())
                write_rt_info(port, output.get_rt_info());
        }
    }
}

IRVersion resolve(IRVersion version) {
    // UNSPECIFIED resolves to IR 11; every other version is refused.
    QX_ASSERT(version == IRVersion::UNSPECIFIED || version == IRVersion::IR_V10 || version == IRVersion::IR_V11,
              "Unsupported IR version ", static_cast<int>(version));
    return version == IRVersion::UNSPECIFIED ? IRVersion::IR_V11 : version;
}

}  // namespace

void serialize(const Model& model, std::ostream& xml, std::ostream& bin, IRVersion version) {
    // The compression happens on a clone, so the caller's model keeps the key. Erasing the key
    // from the copy stops the recursive call from compressing again.
    if (model.has_rt_info(postponed_fp16_compression_key)) {
        auto copy = model.clone();
        copy->get_rt_info().erase(postponed_fp16_compression_key);
        compress_model_to_f16(copy);
        serialize(*copy, xml, bin, version);
        return;
    }
    version = resolve(version);
    pugi::xml_document document;
    auto net = document.append_child("net");
    net.append_attribute("name") = xml_text(model.get_friendly_name(), "model name");
    net.append_attribute("version") = static_cast<int>(version);

    // One weights writer serves the top model and every body, so identical blobs are stored once
    // across all of them.
    WeightsWriter weights(bin);
    ModelWriter(weights, version).write(model, net);
    document.save(xml, "  ", pugi::format_default, pugi::encoding_utf8);
    // Weight write failures are caught by the assertion in each blob write; this one checks the
    // XML stream only.
    QX_ASSERT(xml.good(), "Cannot write the model XML");
}

void serialize(const std::shared_ptr<const Model>& model,
               const std::filesystem::path& xml_path,
               const std::filesystem::path& bin_path,
               IRVersion version) {
    QX_ASSERT(model, "No model to serialize");
    std::filesystem::path weights_path = bin_path;
    // With no weights path, the XML path gets the .bin extension, so "model.xml" gives
    // "model.bin".
    if (weights_path.empty())
        weights_path = std::filesystem::path(xml_path).replace_extension(".bin");
    for (const auto& path : {xml_path, weights_path})
        if (path.has_parent_path())
            std::filesystem::create_directories(path.parent_path());

    std::ofstream xml(xml_path, std::ios::binary);
    QX_ASSERT(xml.is_open(), "Cannot open the file ", xml_path, " for writing");
    std::ofstream bin(weights_path, std::ios::binary);
    QX_ASSERT(bin.is_open(), "Cannot open the file ", weights_path, " for writing");
    try {
        serialize(*model, xml, bin, version);
        // Closing flushes the streams, so failures are only checked after both are closed.
        xml.close();
        bin.close();
        QX_ASSERT(!xml.fail() && !bin.fail(), "Cannot write the files ", xml_path, " and ", weights_path);
    } catch (...) {
        // No half-written model stays behind.
        xml.close();
        bin.close();
        // The error_code overloads keep a failed removal from throwing over the original
        // exception, which is then rethrown.
        std::error_code ignored;
        std::filesystem::remove(xml_path, ignored);
        std::filesystem::remove(weights_path, ignored);
        throw;
    }
}

}  // namespace qx

namespace qx {

void save_model(const std::shared_ptr<const Model>& model,
                const std::filesystem::path& output_model,
                bool compress_to_fp16) {
    QX_ASSERT(model, "No model to save");
    std::shared_ptr<const Model> to_write = model;
    // The compression is done on a clone, leaving the caller's model unchanged. The weights path
    // is left empty, so it comes from the model path.
    if (compress_to_fp16) {
        auto copy = model->clone();
        compress_model_to_f16(copy);
        to_write = copy;
    }
    serialize(to_write, output_model, {}, IRVersion::IR_V11);
}

}  // namespace qx
