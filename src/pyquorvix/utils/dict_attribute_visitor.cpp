#include "utils/dict_attribute_visitor.hpp"

#include <pybind11/stl.h>

#include "quorvix/core/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/util/variable.hpp"
#include "utils/utils.hpp"

namespace Common {
namespace util {

namespace {

constexpr const char* unsupported = "No AttributeVisitor support for accessing attribute named: ";

// Attribute names are UTF-8 texts.
py::str key_of(const std::string& name) {
    return py::str(name.c_str());
}

py::dict as_dict(const py::object& value) {
    if (py::isinstance<py::dict>(value))
        return py::reinterpret_borrow<py::dict>(value);
    return py::dict(value);
}

}  // namespace

// --- serializer --------------------------------------------------------------------------------

DictAttributeSerializer::DictAttributeSerializer(const std::shared_ptr<qx::Node>& node) {
    node->visit_attributes(*this);
}

DictAttributeSerializer::~DictAttributeSerializer() = default;

template <class T>
void DictAttributeSerializer::store(const std::string& name, qx::ValueAccessor<T>& adapter) {
    const T& value = adapter.get();
    m_attributes[key_of(name)] = py::cast(value);
}

#define QX_SERIALIZER_TYPED(T)                                                                      \
    void DictAttributeSerializer::on_adapter(const std::string& name, qx::ValueAccessor<T>& adapter) { \
        store(name, adapter);                                                                       \
    }

QX_ATTRIBUTE_VALUE_TYPES(QX_SERIALIZER_TYPED)
QX_SERIALIZER_TYPED(std::string)

#undef QX_SERIALIZER_TYPED

void DictAttributeSerializer::on_adapter(const std::string& name, qx::ValueAccessor<void>& adapter) {
    const py::str key = key_of(name);
    // An untyped value cannot be merged with an entry already read under its name.
    if (m_attributes.contains(key))
        QX_THROW(unsupported, name);
    using VariableAdapter = qx::AttributeAdapter<std::shared_ptr<qx::op::util::Variable>>;
    if (auto* variable = dynamic_cast<VariableAdapter*>(&adapter)) {
        // An operation not yet bound to a variable has no id to report.
        if (const auto& held = variable->get())
            m_attributes[key] = py::str(held->get_info().variable_id);
    } else if (auto* shape = dynamic_cast<qx::AttributeAdapter<qx::PartialShape>*>(&adapter)) {
        py::list dimensions;
        for (const auto& dimension : qx::PartialShape(shape->get()))
            dimensions.append(dimension.is_static() ? dimension.get_length() : int64_t{-1});
        m_attributes[key] = dimensions;
    }
    // Sub-graph descriptions, dimensions and other untyped attributes have no dict form.
}

// --- deserializer ------------------------------------------------------------------------------

DictAttributeDeserializer::DictAttributeDeserializer(const py::dict& attributes, VariableMap& variables)
    : m_attributes(attributes),
      m_variables(variables) {}

DictAttributeDeserializer::~DictAttributeDeserializer() = default;

bool DictAttributeDeserializer::has(const std::string& name) const {
    return m_attributes.contains(key_of(name));
}

template <class T>
void DictAttributeDeserializer::set(const std::string& name, qx::ValueAccessor<T>& adapter) {
    if (has(name))
        adapter.set(m_attributes[key_of(name)].template cast<T>());
}

#define QX_DESERIALIZER_TYPED(T)                                                                      \
    void DictAttributeDeserializer::on_adapter(const std::string& name, qx::ValueAccessor<T>& adapter) { \
        set(name, adapter);                                                                           \
    }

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
    if (name != "body" && name != "then_body" && name != "else_body")
        QX_THROW(unsupported, name);
    const py::dict body = as_dict(m_attributes[key_of(name)]);
    const auto results = body["results"].cast<qx::NodeVector>();
    const auto parameters = body["parameters"].cast<qx::ParameterVector>();
    for (size_t i = 0; i < results.size(); ++i)
        QX_ASSERT(results[i], "The body result at index ", i, " is None.");
    adapter.set(std::make_shared<qx::Model>(qx::as_output_vector(results), parameters, ""));
}

void DictAttributeDeserializer::on_adapter(const std::string& name, qx::ValueAccessor<void>& adapter) {
    if (!has(name))
        return;
    const py::object value = m_attributes[key_of(name)];
    // The input and output descriptions and special body ports of sub-graph operations join
    // here with those operations.
    using VariableAdapter = qx::AttributeAdapter<std::shared_ptr<qx::op::util::Variable>>;
    if (auto* variable = dynamic_cast<VariableAdapter*>(&adapter)) {
        const auto id = value.cast<std::string>();
        auto& shared = m_variables[id];
        if (!shared)
            shared = std::make_shared<qx::op::util::Variable>(
                qx::op::util::VariableInfo{qx::PartialShape::dynamic(), qx::element::dynamic, id});
        variable->set(shared);
    } else if (auto* shape = dynamic_cast<qx::AttributeAdapter<qx::PartialShape>*>(&adapter)) {
        if (!Common::utils::is_instance_of<qx::PartialShape>(value))
            QX_THROW(unsupported, name);
        shape->set(value.cast<qx::PartialShape>());
    } else {
        QX_THROW(unsupported, name);
    }
}

}  // namespace util
}  // namespace Common
