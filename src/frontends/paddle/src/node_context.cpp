/*
 * Gives a translator its view of one operation: inputs kept as ordered named ports, and attributes
 * read from the referenced OpDesc. Positional indices count across all ports in their stored
 * order. Named reads search the ports from the front and use the first match, and a missing port
 * behaves like an empty one. Attribute helpers raise a conversion error that names the operation
 * through where(). const_ints reads constants from a port and falls back to an attribute when the
 * port is empty.
 */
#include "node_context.hpp"

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::frontend::paddle {

// Only a reference to op is kept, so the OpDesc must outlive this context; the ports are moved in.
NodeContext::NodeContext(const OpDesc& op, Ports inputs)
    : frontend::NodeContext(op.type), m_op(op), m_inputs(std::move(inputs)) {}

NodeContext::~NodeContext() = default;

std::string NodeContext::where() const {
    // Gives e.g. "conv2d (value 17)" from the first output id, or just the type when the operation
    // has no outputs.
    return get_op_type() + (m_op.outputs.empty() ? std::string() : " (value " + std::to_string(m_op.outputs[0]) + ")");
}

size_t NodeContext::get_input_size() const {
    size_t count = 0;
    // Sums the sizes of all ports, so an absent optional port adds zero.
    for (const auto& [name, values] : m_inputs)
        count += values.size();
    return count;
}

size_t NodeContext::get_input_size(const std::string& port_name) const { return inputs(port_name).size(); }

OutputVector NodeContext::inputs(const std::string& port) const {
    for (const auto& [name, values] : m_inputs)
        if (name == port)
            return values;
    return {};
}

Output<Node> NodeContext::get_input(int idx) const {
    FRONT_END_OP_CONVERSION_CHECK(idx >= 0, where(), ": input index ", idx, " is negative");
    auto index = static_cast<size_t>(idx);
    // Walks the ports in order and subtracts each port's size: with X=[a] and Y=[b, c], index 2
    // passes X (the index becomes 1) and returns c.
    for (const auto& [name, values] : m_inputs) {
        if (index < values.size())
            return values[index];
        index -= values.size();
    }
    // An index past the last value of the last port reaches this error.
    FRONT_END_OP_CONVERSION_CHECK(false, where(), " has no input ", idx);
    return {};
}

Output<Node> NodeContext::get_input(const std::string& name, int idx) const {
    const OutputVector values = inputs(name);
    FRONT_END_OP_CONVERSION_CHECK(idx >= 0 && static_cast<size_t>(idx) < values.size(), where(), " has no input ",
                                  idx, " in port \"", name, "\"");
    return values[static_cast<size_t>(idx)];
}

Any NodeContext::get_values_from_const_input(int idx) const {
    // An out-of-range index, or an input that gives no constant, returns an empty Any rather than
    // an error, so callers must test for emptiness.
    if (idx < 0 || static_cast<size_t>(idx) >= get_input_size())
        return {};
    const auto constant = util::get_constant_from_source(get_input(idx));
    if (!constant)
        return {};
    // Floating types come back as std::vector<double>, and every other type as
    // std::vector<int64_t>.
    if (constant->get_element_type().is_real())
        return constant->cast_vector<double>();
    return constant->cast_vector<int64_t>();
}

Any NodeContext::get_raw_attribute(const std::string& name) const {
    const auto found = m_op.attributes.find(name);
    return found == m_op.attributes.end() ? Any() : found->second;
}

std::vector<int64_t> NodeContext::ints(const std::string& name) const {
    const Any value = get_raw_attribute(name);
    FRONT_END_OP_CONVERSION_CHECK(!value.empty(), where(), " has no attribute \"", name, "\"");
    // A stored integer array is returned as is; any other kind is read as one integer and wrapped,
    // so a scalar attribute 3 reads as {3}.
    if (value.is<std::vector<int64_t>>())
        return value.as<std::vector<int64_t>>();
    return {value.read_any_as<int64_t>()};
}

std::vector<int64_t> NodeContext::ints(const std::string& name, std::vector<int64_t> fallback) const {
    // The fallback is used only when the attribute is absent; an attribute that is present but of
    // another kind still goes through ints() and its error.
    return has_attribute(name) ? ints(name) : fallback;
}

std::vector<int64_t> NodeContext::const_ints(const std::string& port, const std::string& name) const {
    const OutputVector values = inputs(port);
    // An empty port falls back to the attribute, which then must exist or the check in ints()
    // fires.
    if (values.empty())
        return ints(name);
    std::vector<int64_t> result;
    for (const auto& value : values) {
        // Constants as written, never evaluated: a hostile program could ask for a huge one.
        const auto constant = std::dynamic_pointer_cast<op::v0::Constant>(value.get_node_shared_ptr());
        FRONT_END_OP_CONVERSION_CHECK(constant, where(), ": input \"", port, "\" must be a constant");
        // Every constant's values are appended in port order, so a vector input of constants [2]
        // and [3] gives {2, 3}.
        for (int64_t v : constant->cast_vector<int64_t>())
            result.push_back(v);
    }
    return result;
}

}  // namespace qx::frontend::paddle
