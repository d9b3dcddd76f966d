#pragma once
// qx::RuntimeAttribute: the base of values kept in a node's or a port's runtime information that
// carry rules of their own (whether they are copied to a new node, how the values of several
// nodes merge, their text). The defaults suit a value with no such rules: copyable, not
// deterministic, nothing to merge, no text, no attributes. Objects are shared (std::shared_ptr);
// the class keeps no state, so a derived class decides its own thread rules.

#include <memory>
#include <string>

#include "quorvix/base/any.hpp"
#include "quorvix/base/rtti.hpp"
#include "quorvix/core/node.hpp"

namespace qx {

class RuntimeAttribute {
public:
    static const DiscreteTypeInfo& get_type_info_static() {
        static const DiscreteTypeInfo type_info_static{"RuntimeAttribute", "0"};
        return type_info_static;
    }
    virtual const DiscreteTypeInfo& get_type_info() const { return get_type_info_static(); }

    using Ptr = std::shared_ptr<RuntimeAttribute>;
    virtual ~RuntimeAttribute();

    virtual bool is_copyable(const std::shared_ptr<Node>& to) const;
    virtual bool is_copyable() const;
    virtual bool is_deterministic() const;
    // The value a node made from `node` receives; empty when there is none.
    virtual Any init(const std::shared_ptr<Node>& node) const;
    // The value merged from the values of several outputs or nodes; empty without a merge rule.
    virtual Any merge(const OutputVector& outputs) const;
    virtual Any merge(const NodeVector& nodes) const;
    virtual std::string to_string() const;
    virtual bool visit_attributes(AttributeVisitor& visitor);
};

}  // namespace qx
