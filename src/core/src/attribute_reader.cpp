/*
 * Collects a node's attribute values into a list of Any values keyed by name. The constructor asks
 * the node to visit its attributes with this reader, and each on_adapter callback stores a copy of
 * the value it reads. Entries keep the order in which each name first appears, and a repeated name
 * overwrites its earlier value in place.
 */
#include "quorvix/core/attribute_reader.hpp"

#include "quorvix/base/except.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/op/util/variable.hpp"

namespace qx {

AttributeReader::AttributeReader(Node& node) {
    node.visit_attributes(*this);
}

AttributeReader::~AttributeReader() = default;

// Linear search over the entries. Returns nullptr when the name was never stored.
const Any* AttributeReader::find(const std::string& name) const {
    for (const auto& [key, value] : m_entries)
        if (key == name)
            return &value;
    return nullptr;
}

// Replacing an existing entry keeps each name to one entry; an unseen name is appended at the end.
void AttributeReader::store(const std::string& name, Any value) {
    for (auto& [key, held] : m_entries) {
        if (key == name) {
            held = std::move(value);
            return;
        }
    }
    m_entries.emplace_back(name, std::move(value));
}

#define QX_READER_TYPED(T)                                                             \
    void AttributeReader::on_adapter(const std::string& name, ValueAccessor<T>& adapter) { \
        store(name, Any(T(adapter.get())));                                            \
    }
// Each listed value type gets an overload that stores the adapter's value converted to that type.
QX_ATTRIBUTE_VALUE_TYPES(QX_READER_TYPED)
QX_READER_TYPED(std::string)
#undef QX_READER_TYPED

void AttributeReader::on_adapter(const std::string& name, ValueAccessor<void>& adapter) {
    // An untyped value cannot be merged with an entry already read under its name.
    if (find(name))
        QX_THROW("No AttributeVisitor support for accessing attribute named: ", name);
    using VariableAdapter = AttributeAdapter<std::shared_ptr<op::util::Variable>>;
    // A variable adapter records only the held variable's id, and records nothing when the pointer
    // is empty. An untyped adapter of any other kind leaves no entry.
    if (auto* variable = dynamic_cast<VariableAdapter*>(&adapter)) {
        if (const auto& held = variable->get())
            store(name, Any(held->get_info().variable_id));
    } else if (auto* shape = dynamic_cast<AttributeAdapter<PartialShape>*>(&adapter)) {
        store(name, Any(PartialShape(shape->get())));
    } else if (auto* dimension = dynamic_cast<AttributeAdapter<Dimension>*>(&adapter)) {
        store(name, Any(Dimension(dimension->get())));
    }
}

}  // namespace qx
