#pragma once
// qx::frontend::paddle::NodeContext: what a translator (built in, or a user's extension through
// the base class) sees of one paddle operation. Inputs come in named ports ("X", "Filter"), each
// holding the values given to it in order: none for an absent optional input, several for a
// vector input; the index forms count through the ports in order. Attributes are the operation's
// own, as the program reader holds them (integer arrays as std::vector<int64_t>, dtypes as
// element::Type).

#include <string>
#include <utility>
#include <vector>

#include "program.hpp"
#include "quorvix/frontend/extension/conversion.hpp"
#include "quorvix/frontend/node_context.hpp"

namespace qx::frontend::paddle {

using Ports = std::vector<std::pair<std::string, OutputVector>>;

class NodeContext : public frontend::NodeContext {
public:
    NodeContext(const OpDesc& op, Ports inputs);
    ~NodeContext() override;

    size_t get_input_size() const override;
    size_t get_input_size(const std::string& port_name) const override;
    Output<Node> get_input(int idx) const override;
    Output<Node> get_input(const std::string& name) const override { return get_input(name, 0); }
    Output<Node> get_input(const std::string& name, int idx) const override;
    Any get_values_from_const_input(int idx) const override;
    Any get_raw_attribute(const std::string& name) const override;

    bool has_input(const std::string& port) const { return get_input_size(port) != 0; }
    // The values of a port (empty when absent).
    OutputVector inputs(const std::string& port) const;
    // The output types the program declares.
    const std::vector<ValueType>& output_types() const { return m_op.output_types; }

    // Attribute reads with the operation named in the message when the attribute is missing or of
    // another kind.
    std::vector<int64_t> ints(const std::string& name) const;
    std::vector<int64_t> ints(const std::string& name, std::vector<int64_t> fallback) const;
    // The values of a port of constants (written as such in the program), or of the attribute
    // `name` when the port is empty.
    std::vector<int64_t> const_ints(const std::string& port, const std::string& name) const;

    // "conv2d" for messages, with the first output's value id.
    std::string where() const;

private:
    const OpDesc& m_op;
    Ports m_inputs;
};

}  // namespace qx::frontend::paddle
