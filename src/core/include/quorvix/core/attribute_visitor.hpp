#pragma once
// qx::AttributeVisitor: walks the attributes of an operation (serialization, reading attributes
// into a dictionary, setting them from one, comparing them).
//
// An operation reports each attribute with visitor.on_attribute("name", member). That wraps the
// member in its AttributeAdapter (attribute_adapter.hpp), pushes the name on the structure
// stack and calls the on_adapter overload that fits the adapter, with the name in context
// (get_name_with_context: the stack joined by "."). Every typed on_adapter forwards to the
// untyped one unless a visitor overrides it, so a visitor must at least handle the untyped
// accessor; structures (VisitorAdapter) are walked member by member by default.
//
// Overloads a visitor may override, in this order: the model accessor (sub-graph bodies), the
// structure accessor, vectors of string, double, float, uint64..uint8, int64..int8, scalars
// double, float, uint64..uint8, int64..int8, bool, string, the raw-memory accessor, the untyped
// accessor. A derived visitor that overrides some of them should say
// `using AttributeVisitor::on_adapter;` to keep the others visible.
//
// Sub-graph operations report their bodies through the model accessor and their port
// descriptions through untyped adapters of their own; visitors recognise those by dynamic_cast.
//
// Nodes may be registered under ids so that visitors can refer to nodes of a graph (bodies,
// patterns) by name.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvix/core/attribute_adapter.hpp"

namespace qx {

class AttributeVisitor;
class Model;
class Node;

// An attribute made of named members: visiting it visits its members.
class VisitorAdapter : public ValueAccessor<void> {
public:
    virtual bool visit_attributes(AttributeVisitor& visitor) = 0;
};

// The value types of the typed on_adapter overloads, in declaration order (std::string comes
// after them, with its own comment in each visitor). Visitors that treat these types alike use
// this list rather than repeating it.
#define QX_ATTRIBUTE_VALUE_TYPES(M) \
    M(std::vector<std::string>) \
    M(std::vector<double>) \
    M(std::vector<float>) \
    M(std::vector<uint64_t>) \
    M(std::vector<uint32_t>) \
    M(std::vector<uint16_t>) \
    M(std::vector<uint8_t>) \
    M(std::vector<int64_t>) \
    M(std::vector<int32_t>) \
    M(std::vector<int16_t>) \
    M(std::vector<int8_t>) \
    M(double) \
    M(float) \
    M(uint64_t) \
    M(uint32_t) \
    M(uint16_t) \
    M(uint8_t) \
    M(int64_t) \
    M(int32_t) \
    M(int16_t) \
    M(int8_t) \
    M(bool)

#define QX_DECLARE_ON_ADAPTER(T) virtual void on_adapter(const std::string& name, ValueAccessor<T>& adapter);

class AttributeVisitor {
public:
    using node_id_t = std::string;
    static constexpr const char* invalid_node_id = "";

    virtual ~AttributeVisitor();

    virtual void on_adapter(const std::string& name, ValueAccessor<std::shared_ptr<Model>>& adapter);
    // Visits the structure's members; qx::Exception when the structure reports failure.
    virtual void on_adapter(const std::string& name, VisitorAdapter& adapter);

    QX_ATTRIBUTE_VALUE_TYPES(QX_DECLARE_ON_ADAPTER)
    virtual void on_adapter(const std::string& name, ValueAccessor<std::string>& adapter);

    virtual void on_adapter(const std::string& name, ValueAccessor<void*>& adapter);
    virtual void on_adapter(const std::string& name, ValueAccessor<void>& adapter) = 0;

    // The structure stack joined by ".".
    virtual std::string get_name_with_context();
    virtual void start_structure(const std::string& name);
    virtual void finish_structure();

    // A node under an id; the invalid id registers it under its unique name.
    virtual void register_node(const std::shared_ptr<Node>& node, node_id_t id = invalid_node_id);
    // An empty pointer, or invalid_node_id, when nothing is registered.
    virtual std::shared_ptr<Node> get_registered_node(node_id_t id);
    virtual node_id_t get_registered_node_id(const std::shared_ptr<Node>& node);

    // Visits one attribute through its adapter, as described above.
    template <class AT>
    void on_attribute(const std::string& name, AT& value) {
        AttributeAdapter<AT> adapter(value);
        start_structure(name);
        on_adapter(get_name_with_context(), adapter);
        finish_structure();
    }

protected:
    std::vector<std::string> m_context;
    std::unordered_map<std::shared_ptr<Node>, node_id_t> m_node_id_map;
    std::unordered_map<node_id_t, std::shared_ptr<Node>> m_id_node_map;
};

}  // namespace qx
