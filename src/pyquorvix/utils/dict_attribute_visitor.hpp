#pragma once
// Between an operation's attributes and a Python dict keyed by attribute name: the serializer
// reads every attribute of a node into a new dict; the deserializer (an attribute visitor) sets
// the attributes that a caller's dict names. Both run with the GIL held.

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

// The attributes as the core's qx::AttributeReader reads them, each value in its Python form: a
// partial shape as a list (-1 for every non-static dimension), a variable as its id; dimensions,
// sub-graph descriptions and other untyped attributes give no entry.
class DictAttributeSerializer {
public:
    explicit DictAttributeSerializer(const std::shared_ptr<qx::Node>& node);
    ~DictAttributeSerializer();

    const py::dict& get_attributes() const { return m_attributes; }

private:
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
