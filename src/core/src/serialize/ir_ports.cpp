/*
 * Converts the port maps of multi-sub-graph operations between their in-memory description lists
 * and <port_map> children of an IR layer element. write_port_map and read_port_map each pick the
 * form by casting the type-erased adapter to one of three accessor types, and return false for any
 * other so the caller can try other forms. Input and output descriptions become one <input> or
 * <output> item per description, each with a kind and integer attributes. A loop's special body
 * ports become two attributes on the map element itself. Reading finds the map by its attribute
 * name and checks every integer through ItemReader, whose errors name the layer and the map.
 */
#include "ir_ports.hpp"

#include "ir_text.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/op/loop.hpp"

namespace qx::ir {

namespace {

using MultiSubGraphOp = op::util::MultiSubGraphOp;
using InputDescriptions = std::vector<std::shared_ptr<MultiSubGraphOp::InputDescription>>;
using OutputDescriptions = std::vector<std::shared_ptr<MultiSubGraphOp::OutputDescription>>;
using SpecialBodyPorts = op::v5::Loop::SpecialBodyPorts;

// All integers pass through number_to_text, and the readers parse them back with number_from_text
// after trimming.
void put(pugi::xml_node item, const char* key, int64_t value) {
    item.append_attribute(key) = number_to_text(value).c_str();
}

// Each call appends a new element, so writing the same name twice leaves two maps, and find_map
// reads only the first of them.
pugi::xml_node port_map(pugi::xml_node layer, const std::string& name) {
    auto map = layer.append_child("port_map");
    map.append_attribute("attribute") = name.c_str();
    return map;
}

void write_inputs(pugi::xml_node map, const InputDescriptions& descriptions) {
    for (const auto& description : descriptions) {
        auto item = map.append_child("input");
        using Slice = MultiSubGraphOp::SliceInputDescription;
        using Merged = MultiSubGraphOp::MergedInputDescription;
        const auto* slice = dynamic_cast<const Slice*>(description.get());
        const auto* merged = dynamic_cast<const Merged*>(description.get());
        // Slice is tested before merged, and any description that is neither is written as
        // invariant, the kind that read_inputs turns back into an InvariantInputDescription.
        item.append_attribute("kind") = slice ? "slice" : merged ? "merged" : "invariant";
        put(item, "input_index", static_cast<int64_t>(description->m_input_index));
        put(item, "body_parameter_index", static_cast<int64_t>(description->m_body_parameter_index));
        // Only merged items carry body_value_index, and read_inputs demands it, as a non-negative
        // index, only for that kind.
        if (merged)
            put(item, "body_value_index", static_cast<int64_t>(merged->m_body_value_index));
        // The slice fields are written as signed values and read back with number(), so negatives
        // such as an end of -1 survive the round trip.
        if (slice) {
            put(item, "start", slice->m_start);
            put(item, "stride", slice->m_stride);
            put(item, "part_size", slice->m_part_size);
            put(item, "end", slice->m_end);
            put(item, "axis", slice->m_axis);
        }
    }
}

void write_outputs(pugi::xml_node map, const OutputDescriptions& descriptions) {
    for (const auto& description : descriptions) {
        auto item = map.append_child("output");
        const auto* concat = dynamic_cast<const MultiSubGraphOp::ConcatOutputDescription*>(description.get());
        // Every description that is not a concat is written as kind body and carries its iteration
        // instead of the slicing fields.
        item.append_attribute("kind") = concat ? "concat" : "body";
        put(item, "body_value_index", static_cast<int64_t>(description->m_body_value_index));
        put(item, "output_index", static_cast<int64_t>(description->m_output_index));
        if (concat) {
            put(item, "start", concat->m_start);
            put(item, "stride", concat->m_stride);
            put(item, "part_size", concat->m_part_size);
            put(item, "end", concat->m_end);
            put(item, "axis", concat->m_axis);
        } else {
            put(item, "iteration", static_cast<const MultiSubGraphOp::BodyOutputDescription&>(*description).m_iteration);
        }
    }
}

// Reads the attributes of one port-map item, with the layer named in every error.
class ItemReader {
public:
    ItemReader(pugi::xml_node layer, const std::string& name, pugi::xml_node item)
        : m_layer(layer),
          m_name(name),
          m_item(item) {}

    // A missing attribute and text that does not parse both fail. The text is trimmed first, so "
    // 2 " reads as 2. For a missing attribute pugixml yields an empty value, so the message quotes
    // "".
    int64_t number(const char* key) const {
        const auto attribute = m_item.attribute(key);
        int64_t value = 0;
        if (!attribute || !number_from_text(trim(attribute.value()), value))
            fail("the item needs an integer '", key, "'; it has \"", attribute.value(), "\"");
        return value;
    }
    // An index: an integer that is not negative.
    uint64_t index(const char* key) const {
        // The sign is checked on the signed value before the cast, so "-1" fails here instead of
        // turning into 18446744073709551615.
        const int64_t value = number(key);
        if (value < 0)
            fail("the index '", key, "' must not be negative; it is ", value);
        return static_cast<uint64_t>(value);
    }
    // A missing kind reads as an empty string, which matches no kind and ends in the callers'
    // unknown-kind error.
    std::string kind() const { return m_item.attribute("kind").value(); }

    template <class... Args>
    [[noreturn]] void fail(const Args&... args) const {
        // Every error starts with the layer's name and type attributes and the map's name,
        // followed by the caller's own pieces.
        QX_THROW("Layer '", m_layer.attribute("name").value(), "' (", m_layer.attribute("type").value(),
                 ") has an invalid port map '", m_name, "': ", args...);
    }

private:
    pugi::xml_node m_layer;
    // Holds a reference to the caller's string, so a reader must not outlive the name it was built
    // with. Each reader here lives inside one loop pass or one call.
    const std::string& m_name;
    pugi::xml_node m_item;
};

// Builds one description per child, in document order. An empty map yields an empty list, and any
// child that is not <input> aborts the whole read.
InputDescriptions read_inputs(pugi::xml_node layer, const std::string& name, pugi::xml_node map) {
    InputDescriptions descriptions;
    for (auto item : map.children()) {
        const ItemReader read(layer, name, item);
        if (std::string_view(item.name()) != "input")
            read.fail("an input port map holds <input> items, not <", item.name(), ">");
        // Both indexes are read before the kind, so an item with an unknown kind still reports a
        // missing or negative index first.
        const uint64_t input = read.index("input_index"), parameter = read.index("body_parameter_index");
        const std::string kind = read.kind();
        // The slicing fields are read as function arguments, so which missing one is reported
        // first depends on the unspecified evaluation order.
        if (kind == "slice")
            descriptions.push_back(std::make_shared<MultiSubGraphOp::SliceInputDescription>(
                input, parameter, read.number("start"), read.number("stride"), read.number("part_size"),
                read.number("end"), read.number("axis")));
        else if (kind == "merged")
            descriptions.push_back(std::make_shared<MultiSubGraphOp::MergedInputDescription>(
                input, parameter, read.index("body_value_index")));
        else if (kind == "invariant")
            descriptions.push_back(std::make_shared<MultiSubGraphOp::InvariantInputDescription>(input, parameter));
        else
            read.fail("unknown input kind \"", kind, "\"");
    }
    return descriptions;
}

OutputDescriptions read_outputs(pugi::xml_node layer, const std::string& name, pugi::xml_node map) {
    OutputDescriptions descriptions;
    for (auto item : map.children()) {
        const ItemReader read(layer, name, item);
        if (std::string_view(item.name()) != "output")
            read.fail("an output port map holds <output> items, not <", item.name(), ">");
        // As for inputs, the two indexes are checked before the kind, and the concat fields are
        // read in unspecified order.
        const uint64_t value = read.index("body_value_index"), output = read.index("output_index");
        const std::string kind = read.kind();
        if (kind == "concat")
            descriptions.push_back(std::make_shared<MultiSubGraphOp::ConcatOutputDescription>(
                value, output, read.number("start"), read.number("stride"), read.number("part_size"),
                read.number("end"), read.number("axis")));
        else if (kind == "body")
            descriptions.push_back(
                std::make_shared<MultiSubGraphOp::BodyOutputDescription>(value, output, read.number("iteration")));
        else
            read.fail("unknown output kind \"", kind, "\"");
    }
    return descriptions;
}

// Returns the first <port_map> whose attribute matches, or a null node, which tests false, when
// none does.
pugi::xml_node find_map(pugi::xml_node layer, const std::string& name) {
    for (auto map : layer.children("port_map"))
        if (name == map.attribute("attribute").value())
            return map;
    return {};
}

}  // namespace

// The three casts are tried in order and at most one can match. Nothing is appended to the layer
// when none does.
bool write_port_map(pugi::xml_node layer, const std::string& name, ValueAccessor<void>& adapter) {
    if (auto* inputs = dynamic_cast<ValueAccessor<InputDescriptions>*>(&adapter)) {
        write_inputs(port_map(layer, name), inputs->get());
    } else if (auto* outputs = dynamic_cast<ValueAccessor<OutputDescriptions>*>(&adapter)) {
        write_outputs(port_map(layer, name), outputs->get());
    } else if (auto* ports = dynamic_cast<ValueAccessor<SpecialBodyPorts>*>(&adapter)) {
        // Special body ports have no items: both indexes are attributes of the map element, which
        // read_port_map reads back with an ItemReader built on the map itself.
        auto map = port_map(layer, name);
        put(map, "current_iteration_input_idx", ports->get().current_iteration_input_idx);
        put(map, "body_condition_output_idx", ports->get().body_condition_output_idx);
    } else {
        return false;
    }
    return true;
}

// The casts come before the lookup, so an adapter of another type returns false even when the
// layer holds a map with that name.
bool read_port_map(pugi::xml_node layer, const std::string& name, ValueAccessor<void>& adapter) {
    auto* inputs = dynamic_cast<ValueAccessor<InputDescriptions>*>(&adapter);
    auto* outputs = dynamic_cast<ValueAccessor<OutputDescriptions>*>(&adapter);
    auto* ports = dynamic_cast<ValueAccessor<SpecialBodyPorts>*>(&adapter);
    if (!inputs && !outputs && !ports)
        return false;
    const pugi::xml_node map = find_map(layer, name);
    // A layer without the map leaves the adapter at the operation's default and still reports the
    // attribute as handled.
    if (!map)
        return true;
    if (inputs) {
        inputs->set(read_inputs(layer, name, map));
    } else if (outputs) {
        outputs->set(read_outputs(layer, name, map));
    } else {
        const ItemReader read(layer, name, map);
        SpecialBodyPorts value;
        value.current_iteration_input_idx = read.number("current_iteration_input_idx");
        value.body_condition_output_idx = read.number("body_condition_output_idx");
        // -1 is the lowest current iteration input accepted, while the condition output needs a
        // real index. So -1 and 0 pass, but a current iteration of -2 or a condition of -1 fails.
        if (value.current_iteration_input_idx < -1 || value.body_condition_output_idx < 0)
            read.fail("the body condition output index must not be negative, nor the current iteration input "
                      "index below -1");
        ports->set(value);
    }
    return true;
}

}  // namespace qx::ir
