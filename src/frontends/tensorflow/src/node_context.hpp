#pragma once
// qx::frontend::tensorflow::Context: what a translator (built in, or a user's extension through
// the base class) sees of one TensorFlow operation. Inputs are the operation's data inputs in
// order (control inputs are not reported by the decoder); attributes are the operation's own,
// read through the decoder. Translators of control flow convert a body graph through `call_body`,
// which the graph converter provides. Like every context it lives only as long as the
// conversion of its node.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/core/node.hpp"
#include "quorvix/frontend/decoder.hpp"
#include "quorvix/frontend/tensorflow/node_context.hpp"

namespace qx::frontend::tensorflow {

// The outputs of the body graph `name` computed from `inputs` (its Placeholders in order).
using BodyCaller = std::function<OutputVector(const std::string& name, const OutputVector& inputs)>;

class Context : public NodeContext {
public:
    Context(const DecoderBase& decoder, OutputVector inputs, BodyCaller call_body);
    ~Context() override;

    size_t get_input_size() const override { return m_inputs.size(); }
    Output<Node> get_input(int idx) const override { return input(static_cast<size_t>(idx)); }
    Any get_values_from_const_input(int idx) const override;
    Any get_raw_attribute(const std::string& name) const override;

    // OpConversionFailure for a missing input.
    Output<Node> input(size_t index) const;
    const OutputVector& inputs() const { return m_inputs; }
    // Values of an input that folds to a constant (OpConversionFailure otherwise).
    std::vector<int64_t> const_ints(size_t index) const;
    std::vector<int64_t> int_list(const std::string& name, std::vector<int64_t> fallback = {}) const;
    std::string string_attribute(const std::string& name, const std::string& fallback) const;
    // Whether the layout attribute "data_format" is channels-first ("NCHW", "NCDHW"...).
    bool channels_first() const;

    OutputVector call_body(const std::string& name, const OutputVector& inputs) const;
    const std::string& op_name() const { return m_decoder.get_op_name(); }
    // "Op (name)" for messages.
    std::string where() const;

private:
    const DecoderBase& m_decoder;
    OutputVector m_inputs;
    BodyCaller m_call_body;
};

}  // namespace qx::frontend::tensorflow
