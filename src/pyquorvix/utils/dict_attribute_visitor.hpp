#pragma once
// Attribute visitors between an operation and a Python dict keyed by attribute name: the
// serializer reads every attribute of a node into a new dict; the deserializer sets the
// attributes that a caller's dict names. Both run with the GIL held.

#include <memory>
#include <string>
#include <unordered_map>

#include <pybind11/pybind11.h>

#include "quorvix/core/attribute_visitor.hpp"

namespace py = pybind11;

namespace qx::op::util {
class Variable;
}

#define QX_OVERRIDE_ON_ADAPTER(T) \
    void on_adapter(const std::string& name, qx::ValueAccessor<T>& adapter) override;

namespace Common {
namespace util {

class DictAttributeSerializer : public qx::AttributeVisitor {
public:
    // Visits every attribute of the node; the dict then holds them.
    explicit DictAttributeSerializer(const std::shared_ptr<qx::Node>& node);
    ~DictAttributeSerializer() override;

    using qx::AttributeVisitor::on_adapter;

    QX_ATTRIBUTE_VALUE_TYPES(QX_OVERRIDE_ON_ADAPTER)
    void on_adapter(const std::string& name, qx::ValueAccessor<std::string>& adapter) override;

    // Variables (their id) and partial shapes (a list, -1 for every non-static dimension);
    // other untyped attributes give no entry.
    void on_adapter(const std::string& name, qx::ValueAccessor<void>& adapter) override;

    const py::dict& get_attributes() const { return m_attributes; }

private:
    template <class T>
    void store(const std::string& name, qx::ValueAccessor<T>& adapter);

    py::dict m_attributes;
};

using VariableMap = std::unordered_map<std::string, std::shared_ptr<qx::op::util::Variable>>;

class DictAttributeDeserializer : public qx::AttributeVisitor {
public:
    // Both arguments must outlive the visitor. Variables named by id are taken from `variables`,
    // or made there when the id is new.
    DictAttributeDeserializer(const py::dict& attributes, VariableMap& variables);
    ~DictAttributeDeserializer() override;

    using qx::AttributeVisitor::on_adapter;

    // Sub-graph bodies ("body", "then_body", "else_body") from {"results": [...], "parameters": [...]}.
    void on_adapter(const std::string& name, qx::ValueAccessor<std::shared_ptr<qx::Model>>& adapter) override;

    QX_ATTRIBUTE_VALUE_TYPES(QX_OVERRIDE_ON_ADAPTER)
    // A bound element Type sets its name ("f32"); other values as the string cast takes them.
    void on_adapter(const std::string& name, qx::ValueAccessor<std::string>& adapter) override;

    // Variables (by id) and partial shapes (a PartialShape only); any other untyped attribute
    // named in the dict raises.
    void on_adapter(const std::string& name, qx::ValueAccessor<void>& adapter) override;

private:
    bool has(const std::string& name) const;
    template <class T>
    void set(const std::string& name, qx::ValueAccessor<T>& adapter);

    const py::dict& m_attributes;
    VariableMap& m_variables;
};

}  // namespace util
}  // namespace Common
