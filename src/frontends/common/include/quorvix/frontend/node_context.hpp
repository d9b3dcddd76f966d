#pragma once
// qx::frontend::NodeContext: what a conversion function sees of one framework node while a front
// end converts it: the operation type, the inputs (by index, or by port name and index where the
// framework names its ports), the attributes as held values and the values of constant inputs.
// A context lives only as long as the conversion of its node: a conversion function must not
// keep it. Each front end derives its own; `adapt_value` applies the framework's conversion
// rules (its type codes to element types, for example) when an attribute is read as a type the
// framework does not store directly.

#include <string>
#include <typeinfo>

#include "quorvix/base/any.hpp"
#include "quorvix/core/node_output.hpp"
#include "quorvix/frontend/exception.hpp"

namespace qx::frontend {

class NodeContext {
public:
    explicit NodeContext(std::string op_type) : m_op_type(std::move(op_type)) {}
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
    virtual ~NodeContext();

    virtual size_t get_input_size() const;
    // The inputs under a port name; NotImplementedFailure where the framework has no port names.
    virtual size_t get_input_size(const std::string& port_name) const;

    virtual Output<Node> get_input(int idx) const;
    virtual Output<Node> get_input(const std::string& name) const;
    virtual Output<Node> get_input(const std::string& name, int idx) const;

    // The value of a constant input, or an empty value when the input has none.
    virtual Any get_values_from_const_input(int idx) const;

    virtual const std::string& get_op_type() const { return m_op_type; }

    // The attribute as stored, or an empty value when the node has none of that name.
    virtual Any get_raw_attribute(const std::string& name) const = 0;

    bool has_attribute(const std::string& name) const { return !get_raw_attribute(name).empty(); }

    // The attribute read as T: GeneralFailure when it is missing; otherwise the stored value after
    // the framework's conversion rules, which must be readable as T.
    template <class T>
    T get_attribute(const std::string& name) const {
        const Any any = get_raw_attribute(name);
        FRONT_END_GENERAL_CHECK(!any.empty(), "Attribute with name '", name, "' does not exist");
        return adapt_value(any, typeid(T)).template read_any_as<T>();
    }

    template <class T>
    T get_attribute(const std::string& name, const T& default_value) const {
        const Any any = get_raw_attribute(name);
        return any.empty() ? default_value : adapt_value(any, typeid(T)).template read_any_as<T>();
    }

    // The value made readable as `type` by the framework's own rules; the value itself when no
    // rule applies.
    virtual Any adapt_value(const Any& data, const std::type_info& type) const;

private:
    std::string m_op_type;
};


}  // namespace qx::frontend
