/*
 * Adapts one decoded TensorFlow operation to the translator interface. Inputs come from the vector
 * handed in, while attributes and the operation's name are read from the decoder on each request.
 * Body graphs are converted through the stored callback, and the helpers turn missing inputs or
 * non-constant values into conversion failures tagged with where().
 */
#include "node_context.hpp"

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/frontend/translation.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::frontend::tensorflow {

// Only a reference to the decoder is kept, so the decoder must outlive the context.
Context::Context(const DecoderBase& decoder, OutputVector inputs, BodyCaller call_body)
    : NodeContext(decoder.get_op_type()),
      m_decoder(decoder),
      m_inputs(std::move(inputs)),
      m_call_body(std::move(call_body)) {}

Context::~Context() = default;

std::string Context::where() const { return get_op_type() + " (" + op_name() + ")"; }

Output<Node> Context::input(size_t index) const {
    FRONT_END_OP_CONVERSION_CHECK(index < m_inputs.size(), where(), ": input ", index, " is missing");
    return m_inputs[index];
}

Any Context::get_values_from_const_input(int idx) const {
    const auto index = static_cast<size_t>(idx);
    // An index past the inputs gives an empty Any instead of failing; so does a negative idx,
    // which the cast turns into a huge value.
    return index < m_inputs.size() ? constant_value(m_inputs[index]) : Any();
}

Any Context::get_raw_attribute(const std::string& name) const { return m_decoder.get_attribute(name); }

std::vector<int64_t> Context::const_ints(size_t index) const {
    const auto constant = util::get_constant_from_source(input(index));
    FRONT_END_OP_CONVERSION_CHECK(constant, where(), ": input ", index, " must be a constant");
    return constant->cast_vector<int64_t>();
}

std::vector<int64_t> Context::int_list(const std::string& name, std::vector<int64_t> fallback) const {
    const Any value = get_raw_attribute(name);
    return value.empty() ? fallback : value.read_any_as<std::vector<int64_t>>();
}

std::string Context::string_attribute(const std::string& name, const std::string& fallback) const {
    const Any value = get_raw_attribute(name);
    return value.empty() ? fallback : value.read_any_as<std::string>();
}

// rfind at position 0 is a prefix test, so a missing attribute falls back to "NHWC" and gives
// false.
bool Context::channels_first() const { return string_attribute("data_format", "NHWC").rfind("NC", 0) == 0; }

OutputVector Context::call_body(const std::string& name, const OutputVector& inputs) const {
    return m_call_body(name, inputs);
}

}  // namespace qx::frontend::tensorflow
