#pragma once
// Operation sets: operations created by type name.
//
// Every operation class registers itself once with the opset that introduced its version:
//     QX_REGISTER_OPERATION(v1::Add, 1)
// Opset N then holds, for each type name, the newest version introduced in an opset <= N, so
// opset8 creates v8::MaxPool while opset7 creates v1::MaxPool. docs/opsets.md lists the table.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/base/type_info.hpp"

namespace qx {

class Node;

class OpSet {
public:
    using Factory = std::shared_ptr<Node> (*)();

    explicit OpSet(std::string name) : m_name(std::move(name)) {}

    const std::string& get_name() const { return m_name; }

    // A new default-constructed operation of that type, or nullptr when the opset has none.
    std::shared_ptr<Node> create(const std::string& type_name) const;

    bool contains_type(const std::string& type_name) const;
    bool contains_type(const DiscreteTypeInfo& type_info) const;

    // The type records of the opset's operations, ordered by type name.
    std::vector<const DiscreteTypeInfo*> get_type_info_set() const;

    void insert(const DiscreteTypeInfo& type_info, Factory factory);

private:
    struct Entry {
        const DiscreteTypeInfo* type_info;
        Factory factory;
    };
    std::string m_name;
    std::map<std::string, Entry> m_by_name;
};

// "opset1" ... "opset16", each to a function returning that opset.
const std::map<std::string, std::function<const OpSet&()>>& get_available_opsets();

// The opset of that number (1 ... 16); throws for another number.
const OpSet& get_opset(int number);
const OpSet& get_opset8();
const OpSet& get_opset13();
const OpSet& get_opset16();

namespace detail {
// Records that `factory` makes the version of `type_info` that opset `since_opset` introduced.
bool register_operation(int since_opset, const DiscreteTypeInfo& type_info, OpSet::Factory factory);
}  // namespace detail

}  // namespace qx

#define QX_OPSET_CONCAT_INNER(a, b) a##b
#define QX_OPSET_CONCAT(a, b) QX_OPSET_CONCAT_INNER(a, b)

// Registers OP (a default-constructible operation class) as introduced in opset SINCE.
#define QX_REGISTER_OPERATION(OP, SINCE)                                                       \
    static const bool QX_OPSET_CONCAT(qx_operation_registered_, __COUNTER__) =                 \
        ::qx::detail::register_operation(SINCE, OP::get_type_info_static(),                    \
                                         []() -> std::shared_ptr<::qx::Node> {                 \
                                             return std::make_shared<OP>();                    \
                                         })
