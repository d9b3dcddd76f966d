/*
 * Provides the base attribute visitor and some adapter glue. Typed on_adapter overloads forward to
 * the untyped overload by default, and structure adapters recurse into their own attributes. A
 * stack of structure names gives the dotted context of the current attribute. The visitor also
 * keeps two maps between nodes and ids, so nodes registered during a visit can be looked up in
 * either direction.
 */
#include "quorvix/core/attribute_visitor.hpp"

#include "quorvix/core/node.hpp"

namespace qx {

// --- accessors ---------------------------------------------------------------------------------

ValueAccessor<void>::~ValueAccessor() = default;

// The untyped accessor accepts no value at all. An empty value fails the first check, and any
// other value ends in a bad-cast report naming its type.
void ValueAccessor<void>::set_as_any(const Any& value) {
    detail::check_attribute_value(value);
    detail::throw_bad_attribute_value(value, typeid(void));
}

namespace detail {

void check_attribute_value(const Any& value) {
    QX_ASSERT(!value.empty(), "Data conversion is not possible. Empty data is provided.");
}

void throw_bad_attribute_value(const Any& value, const std::type_info& wanted) {
    // The message carries demangled names for both the value's actual type and the wanted type.
    AssertFailure::create(__FILE__, __LINE__, "value convertible to the attribute type",
                          Exception::default_msg,
                          "Bad cast from: " + util::demangle(value.type_info()) +
                              " to: " + util::demangle(wanted));
}

}  // namespace detail

// The string buffer is rebuilt from the referenced types on every call. The returned reference
// therefore reflects the types as of this call and is overwritten by the next one.
const std::vector<std::string>& AttributeAdapter<element::TypeVector>::get() {
    m_buffer.clear();
    for (const element::Type& type : m_ref)
        m_buffer.push_back(type.get_type_name());
    return m_buffer;
}

// The new types are built in a local vector and moved in at the end. The referenced vector
// therefore changes only after every name has been turned into a type.
void AttributeAdapter<element::TypeVector>::set(const std::vector<std::string>& value) {
    element::TypeVector types;
    for (const std::string& name : value)
        types.emplace_back(name);
    m_ref = std::move(types);
}

// --- visitor -----------------------------------------------------------------------------------

AttributeVisitor::~AttributeVisitor() = default;

// A structure adapter whose own visit reports failure raises an error naming the attribute.
void AttributeVisitor::on_adapter(const std::string& name, VisitorAdapter& adapter) {
    if (!adapter.visit_attributes(*this))
        QX_THROW("Attribute ", name, " fails to be visited");
}

#define QX_FORWARD_TO_UNTYPED(VAT)                                                             \
    void AttributeVisitor::on_adapter(const std::string& name, ValueAccessor<VAT>& adapter) {  \
        on_adapter(name, static_cast<ValueAccessor<void>&>(adapter));                          \
    }

// Each listed type is viewed as its untyped base, so a visitor that overrides only the untyped
// overload still sees every attribute.
QX_FORWARD_TO_UNTYPED(std::shared_ptr<Model>)
QX_ATTRIBUTE_VALUE_TYPES(QX_FORWARD_TO_UNTYPED)
QX_FORWARD_TO_UNTYPED(std::string)
QX_FORWARD_TO_UNTYPED(void*)

#undef QX_FORWARD_TO_UNTYPED

std::string AttributeVisitor::get_name_with_context() {
    std::string result;
    // Joins the open structure names with dots. For example, {"a", "b"} gives "a.b". The result is
    // empty when no structure is open.
    for (size_t i = 0; i < m_context.size(); ++i)
        result += (i ? "." : "") + m_context[i];
    return result;
}

void AttributeVisitor::start_structure(const std::string& name) {
    m_context.push_back(name);
}

void AttributeVisitor::finish_structure() {
    // A finish with no open structure is ignored instead of popping an empty stack.
    if (!m_context.empty())
        m_context.pop_back();
}

void AttributeVisitor::register_node(const std::shared_ptr<Node>& node, node_id_t id) {
    // An id equal to invalid_node_id falls back to the node's name.
    if (id == invalid_node_id)
        id = node->get_name();
    // Both directions are written. Registering one node again under a new id leaves the old id
    // still mapped to the node.
    m_id_node_map[id] = node;
    m_node_id_map[node] = std::move(id);
}

std::shared_ptr<Node> AttributeVisitor::get_registered_node(node_id_t id) {
    auto it = m_id_node_map.find(id);
    return it == m_id_node_map.end() ? nullptr : it->second;
}

AttributeVisitor::node_id_t AttributeVisitor::get_registered_node_id(const std::shared_ptr<Node>& node) {
    auto it = m_node_id_map.find(node);
    // An unregistered node yields invalid_node_id.
    return it == m_node_id_map.end() ? node_id_t(invalid_node_id) : it->second;
}

}  // namespace qx
