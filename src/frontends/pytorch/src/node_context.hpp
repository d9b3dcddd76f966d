#pragma once
// qx::frontend::pytorch::NodeContext: what a translator (built in, or a user's extension through
// the base class) sees of one operation of a PyTorch graph. Inputs come in the operation's
// schema order; an input the decoder reports as None has no value. An input that is a list of
// graph values is kept as its elements (`input_list`) and, read as one value, becomes a 1-D i64
// tensor of the elements (the sizes of `view`, for example). Attributes are the operation's
// literal arguments by schema name; integer codes read as element::Type follow torch's scalar
// type numbering.

#include <memory>
#include <string>
#include <vector>

#include "quorvix/frontend/node_context.hpp"
#include "quorvix/frontend/pytorch/decoder.hpp"

namespace qx::frontend::pytorch {

struct Argument {
    Output<Node> value;    // empty for None and for lists
    OutputVector elements;  // the elements of a list
    bool is_list = false;
};

class NodeContext : public frontend::NodeContext {
public:
    NodeContext(std::string op_type, std::shared_ptr<TorchDecoder> decoder, std::vector<Argument> inputs);
    ~NodeContext() override;

    size_t get_input_size() const override { return m_inputs.size(); }
    Output<Node> get_input(int idx) const override { return input(static_cast<size_t>(idx)); }
    Any get_values_from_const_input(int idx) const override;
    Any get_raw_attribute(const std::string& name) const override;
    Any adapt_value(const Any& data, const std::type_info& type) const override;

    bool input_is_none(size_t index) const;
    // The number of values the graph reads from this node.
    size_t num_outputs() const { return m_decoder->num_of_outputs(); }
    // OpConversionFailure for a missing or None input.
    Output<Node> input(size_t index) const;
    // The elements of a list input (empty values for None entries); a single value as a list of one.
    OutputVector input_list(size_t index) const;

    // Whether the input is None or folds to a constant.
    bool is_constant(size_t index) const;
    // Values of inputs that fold to constants (OpConversionFailure otherwise); the fallback when
    // the input is None or absent.
    std::vector<int64_t> const_ints(size_t index) const;
    std::vector<int64_t> const_ints(size_t index, std::vector<int64_t> fallback) const;
    int64_t const_int(size_t index) const;
    int64_t const_int(size_t index, int64_t fallback) const;
    double const_double(size_t index, double fallback) const;
    bool const_bool(size_t index, bool fallback) const;
    element::Type const_type(size_t index, const element::Type& fallback) const;
    std::string string_attribute(const std::string& name, const std::string& fallback) const;

    // The decoder of the node (of its sub-graphs, for control flow).
    const TorchDecoder& decoder() const { return *m_decoder; }
    // "aten::op (node)" for messages.
    std::string where() const;

private:
    std::shared_ptr<TorchDecoder> m_decoder;
    std::vector<Argument> m_inputs;
};

// "aten::op (node)" for messages: the node's operation type and the debug name of its first output.
std::string node_name(const TorchDecoder& node);

// torch's scalar type code as an element type; an OpConversionFailure naming the node (`where`)
// for a code without one.
element::Type element_type_of_code(int64_t code, const std::string& where);

}  // namespace qx::frontend::pytorch
