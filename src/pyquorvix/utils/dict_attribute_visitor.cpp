/*
 * Converts node attributes to and from Python dicts. The serializer walks the attributes the
 * core's reader reports and stores each value it can express in Python under its name. The
 * deserializer is driven by an operation's visit of its attributes: it looks up each visited name
 * in the caller's dict, sets the value through the matching typed adapter, and skips names the
 * dict lacks. Untyped attributes are told apart by dynamic_cast on the adapter. Sub-graph input
 * and output descriptions and Loop special ports are rebuilt from nested dicts, variables are
 * shared by id through the caller's map, and partial shapes must be bound PartialShape objects.
 */
#include "utils/dict_attribute_visitor.hpp"

#include <pybind11/stl.h>

#include "quorvix/core/attribute_reader.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/loop.hpp"
#include "quorvix/op/util/variable.hpp"
#include "utils/utils.hpp"

namespace Common {
namespace util {

namespace {

// Prefix of the error raised for an attribute this visitor cannot set; the attribute name is
// appended after it.
constexpr const char* unsupported = "No AttributeVisitor support for accessing attribute named: ";

// Attribute names are UTF-8 texts.
py::str key_of(const std::string& name) {
    // The key is built from the C string, so a name holding an embedded zero byte is cut at that
    // byte.
    return py::str(name.c_str());
}

py::dict as_dict(const py::object& value) {
    // A dict is borrowed as it is; any other object goes through the dict constructor, so a
    // mapping or a sequence of key-value pairs is accepted and anything else raises the Python
    // error.
    if (py::isinstance<py::dict>(value))
        return py::reinterpret_borrow<py::dict>(value);
    return py::dict(value);
}

using MultiSubGraphOp = qx::op::util::MultiSubGraphOp;
using InputDescriptions = MultiSubGraphOp::MultiSubgraphInputDescriptionVector;
using OutputDescriptions = MultiSubGraphOp::MultiSubgraphOutputDescriptionVector;

// The items under `kind` (absent or None: none), each as a dictionary.
std::vector<py::dict> items_of(const py::dict& descriptions, const char* kind) {
    std::vector<py::dict> items;
    // A missing key and an explicit None both give an empty vector, so any description kind may be
    // left out.
    if (!descriptions.contains(kind) || descriptions[kind].is_none())
        return items;
    const py::object value = descriptions[kind];
    // A non-list value such as a tuple is first turned into a list; each element must then convert
    // to a dict.
    const py::list list = py::isinstance<py::list>(value) ? py::reinterpret_borrow<py::list>(value) : py::list(value);
    for (const auto& item : list)
        items.push_back(as_dict(py::reinterpret_borrow<py::object>(item)));
    return items;
}

int64_t field(const py::dict& item, const char* key) {
    // A missing key raises from the lookup, and a value that does not convert to int64 raises from
    // the cast.
    return item[key].cast<int64_t>();
}

// An index field: a negative one is refused, never taken as a huge unsigned number.
uint64_t index_field(const py::dict& item, const char* key) {
    // For example, a body_parameter_idx of -1 fails this assertion instead of becoming
    // 18446744073709551615.
    const int64_t value = field(item, key);
    QX_ASSERT(value >= 0, "The description index '", key, "' must not be negative; it is ", value);
    return static_cast<uint64_t>(value);
}

InputDescriptions input_descriptions(const py::dict& descriptions) {
    InputDescriptions result;
    // Slice inputs are appended first, then merged ones, then invariant ones, so the vector
    // follows that grouping rather than the order of input_idx.
    for (const auto& item : items_of(descriptions, "slice_input_desc")) {
        const int64_t axis = field(item, "axis"), end = field(item, "end"), part_size = field(item, "part_size");
        const int64_t stride = field(item, "stride"), start = field(item, "start");
        const uint64_t parameter = index_field(item, "body_parameter_idx"), input = index_field(item, "input_idx");
        result.push_back(std::make_shared<MultiSubGraphOp::SliceInputDescription>(input, parameter, start, stride,
                                                                                  part_size, end, axis));
    }
    for (const auto& item : items_of(descriptions, "merged_input_desc")) {
        const uint64_t value = index_field(item, "body_value_idx");
        const uint64_t parameter = index_field(item, "body_parameter_idx"), input = index_field(item, "input_idx");
        result.push_back(std::make_shared<MultiSubGraphOp::MergedInputDescription>(input, parameter, value));
    }
    for (const auto& item : items_of(descriptions, "invariant_input_desc")) {
        const uint64_t parameter = index_field(item, "body_parameter_idx"), input = index_field(item, "input_idx");
        result.push_back(std::make_shared<MultiSubGraphOp::InvariantInputDescription>(input, parameter));
    }
    return result;
}

OutputDescriptions output_descriptions(const py::dict& descriptions) {
    OutputDescriptions result;
    for (const auto& item : items_of(descriptions, "body_output_desc")) {
        // iteration is read as a signed field with no check, so a negative value such as -1 passes
        // through, unlike the index fields.
        const int64_t iteration = field(item, "iteration");
        const uint64_t output = index_field(item, "output_idx"), value = index_field(item, "body_value_idx");
        result.push_back(std::make_shared<MultiSubGraphOp::BodyOutputDescription>(value, output, iteration));
    }
    for (const auto& item : items_of(descriptions, "concat_output_desc")) {
        const int64_t axis = field(item, "axis"), end = field(item, "end"), part_size = field(item, "part_size");
        const int64_t stride = field(item, "stride"), start = field(item, "start");
        const uint64_t output = index_field(item, "output_idx"), value = index_field(item, "body_value_idx");
        result.push_back(std::make_shared<MultiSubGraphOp::ConcatOutputDescription>(value, output, start, stride,
                                                                                    part_size, end, axis));
    }
    return result;
}

qx::op::v5::Loop::SpecialBodyPorts special_body_ports(const py::dict& ports) {
    qx::op::v5::Loop::SpecialBodyPorts value;
    // Both port indices are read as signed values with no negativity check, unlike the description
    // indices above.
    value.body_condition_output_idx = field(ports, "body_condition_output_idx");
    value.current_iteration_input_idx = field(ports, "current_iteration_input_idx");
    return value;
}

}  // namespace

// --- serializer --------------------------------------------------------------------------------

namespace {

py::object attribute_to_py(const qx::Any& value) {
    // A partial shape becomes a list with -1 for each non-static dimension; for example,
    // dimensions 2, dynamic and 4 give [2, -1, 4].
    if (value.is<qx::PartialShape>()) {
        py::list dimensions;
        for (const auto& dimension : value.as<qx::PartialShape>())
            dimensions.append(dimension.is_static() ? dimension.get_length() : int64_t{-1});
        return dimensions;
    }
#define QX_HELD_TO_PY(T)   \
    if (value.is<T>())     \
        return py::cast(value.as<T>());
    // Each type listed by QX_ATTRIBUTE_VALUE_TYPES, then std::string, is tried in turn, and the
    // first one the value holds is cast.
    QX_ATTRIBUTE_VALUE_TYPES(QX_HELD_TO_PY)
    QX_HELD_TO_PY(std::string)
#undef QX_HELD_TO_PY
    return py::object();
}

}  // namespace

DictAttributeSerializer::DictAttributeSerializer(const std::shared_ptr<qx::Node>& node) {
    const qx::AttributeReader reader(*node);
    // Each attribute that attribute_to_py converts is stored under its name; the others are
    // dropped without an error.
    for (const auto& [name, value] : reader.get_attributes())
        if (py::object item = attribute_to_py(value))
            m_attributes[key_of(name)] = std::move(item);
}

DictAttributeSerializer::~DictAttributeSerializer() = default;

// --- deserializer ------------------------------------------------------------------------------

DictAttributeDeserializer::DictAttributeDeserializer(const py::dict& attributes, VariableMap& variables)
    : m_attributes(attributes),
      m_variables(variables) {}

DictAttributeDeserializer::~DictAttributeDeserializer() = default;

bool DictAttributeDeserializer::has(const std::string& name) const {
    // Presence is checked by key only, so a key mapped to None still counts as present and is
    // handed to the cast.
    return m_attributes.contains(key_of(name));
}

template <class T>
void DictAttributeDeserializer::set(const std::string& name, qx::ValueAccessor<T>& adapter) {
    // A name absent from the dict leaves the adapter's current value unchanged.
    if (has(name))
        adapter.set(m_attributes[key_of(name)].template cast<T>());
}

#define QX_DESERIALIZER_TYPED(T)                                                                      \
    void DictAttributeDeserializer::on_adapter(const std::string& name, qx::ValueAccessor<T>& adapter) { \
        set(name, adapter);                                                                           \
    }

// Expands to one on_adapter override for each listed value type, each forwarding to set.
QX_ATTRIBUTE_VALUE_TYPES(QX_DESERIALIZER_TYPED)

#undef QX_DESERIALIZER_TYPED

void DictAttributeDeserializer::on_adapter(const std::string& name, qx::ValueAccessor<std::string>& adapter) {
    if (!has(name))
        return;
    const py::object value = m_attributes[key_of(name)];
    // Element types are visited as their names.
    if (Common::utils::is_instance_of<qx::element::Type>(value))
        adapter.set(value.cast<qx::element::Type>().get_type_name());
    else
        adapter.set(value.cast<std::string>());
}

void DictAttributeDeserializer::on_adapter(const std::string& name,
                                           qx::ValueAccessor<std::shared_ptr<qx::Model>>& adapter) {
    if (!has(name))
        return;
    // Only the three sub-graph body names are accepted; any other model-valued attribute named in
    // the dict raises the unsupported error.
    if (name != "body" && name != "then_body" && name != "else_body")
        QX_THROW(unsupported, name);
    const py::dict body = as_dict(m_attributes[key_of(name)]);
    const auto results = body["results"].cast<qx::NodeVector>();
    const auto parameters = body["parameters"].cast<qx::ParameterVector>();
    // A None entry in results casts to a null node, which is refused here before the model is
    // built.
    for (size_t i = 0; i < results.size(); ++i)
        QX_ASSERT(results[i], "The body result at index ", i, " is None.");
    adapter.set(std::make_shared<qx::Model>(qx::as_output_vector(results), parameters, ""));
}

void DictAttributeDeserializer::on_adapter(const std::string& name, qx::ValueAccessor<void>& adapter) {
    if (!has(name))
        return;
    const py::object value = m_attributes[key_of(name)];
    using VariableAdapter = qx::AttributeAdapter<std::shared_ptr<qx::op::util::Variable>>;
    // The adapter's concrete type picks the conversion; the casts are tried in this order and the
    // first match wins.
    if (auto* inputs = dynamic_cast<qx::AttributeAdapter<InputDescriptions>*>(&adapter)) {
        inputs->set(input_descriptions(as_dict(value)));
    } else if (auto* outputs = dynamic_cast<qx::AttributeAdapter<OutputDescriptions>*>(&adapter)) {
        outputs->set(output_descriptions(as_dict(value)));
    } else if (auto* ports = dynamic_cast<qx::AttributeAdapter<qx::op::v5::Loop::SpecialBodyPorts>*>(&adapter)) {
        ports->set(special_body_ports(as_dict(value)));
    } else if (auto* variable = dynamic_cast<VariableAdapter*>(&adapter)) {
        const auto id = value.cast<std::string>();
        // operator[] inserts an empty pointer for a new id, so the first attribute naming an id
        // creates the variable with a dynamic shape and element type, and every later one using
        // the same map receives that same object.
        auto& shared = m_variables[id];
        if (!shared)
            shared = std::make_shared<qx::op::util::Variable>(
                qx::op::util::VariableInfo{qx::PartialShape::dynamic(), qx::element::dynamic, id});
        variable->set(shared);
    } else if (auto* shape = dynamic_cast<qx::AttributeAdapter<qx::PartialShape>*>(&adapter)) {
        // Only a bound PartialShape is accepted; a plain list of dimensions, such as the
        // serializer produces, raises here.
        if (!Common::utils::is_instance_of<qx::PartialShape>(value))
            QX_THROW(unsupported, name);
        shape->set(value.cast<qx::PartialShape>());
    } else {
        // This is reached only for attributes the dict names, because the has check above already
        // returned for absent names.
        QX_THROW(unsupported, name);
    }
}

}  // namespace util
}  // namespace Common
