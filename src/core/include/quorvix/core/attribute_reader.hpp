#pragma once
// qx::AttributeReader: reads every attribute of a node into held values, in visiting order.
//
// Typed attributes are held as the accessor's value type (an element type as its name, a shape
// as std::vector<int64_t>, see attribute_adapter.hpp); among the untyped ones a partial shape is
// held as PartialShape, a dimension as Dimension and a variable as its id (std::string, nothing
// while the operation has no variable). Sub-graph bodies, descriptions and raw memory are not
// read. A name visited again replaces its value in place; an untyped attribute under a name
// already read raises qx::Exception "No AttributeVisitor support for accessing attribute named: ".

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/core/attribute_visitor.hpp"

namespace qx {

class AttributeReader : public AttributeVisitor {
public:
    using Entries = std::vector<std::pair<std::string, Any>>;

    // Visits the node's attributes.
    explicit AttributeReader(Node& node);
    ~AttributeReader() override;

    const Entries& get_attributes() const { return m_entries; }
    // The value read under `name`, or null.
    const Any* find(const std::string& name) const;

    using AttributeVisitor::on_adapter;
#define QX_READER_ON_ADAPTER(T) void on_adapter(const std::string& name, ValueAccessor<T>& adapter) override;
    QX_ATTRIBUTE_VALUE_TYPES(QX_READER_ON_ADAPTER)
    QX_READER_ON_ADAPTER(std::string)
#undef QX_READER_ON_ADAPTER
    void on_adapter(const std::string& name, ValueAccessor<void>& adapter) override;

private:
    void store(const std::string& name, Any value);

    Entries m_entries;
};

}  // namespace qx
