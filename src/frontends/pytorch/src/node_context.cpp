/*
 * Implements the per-operation context for the PyTorch frontend. It holds the node's decoder and
 * its inputs in schema order, where each input is a graph value, a list of values, or None (an
 * Argument with no node and no list). Translators read tensors through input, which turns a list
 * into a 1-D i64 tensor. They read literal arguments through the const_* readers, which fold the
 * input to a Constant and return a fallback when the input is None or past the end. The base-class
 * overrides map the generic lookups onto the same inputs and onto the decoder's attributes.
 * Failures are OpConversionFailure messages tagged with where().
 */
#include "node_context.hpp"

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/frontend/translation.hpp"

namespace qx::frontend::pytorch {

namespace {

// Shared by every const_* reader. input() fails first on a None input; a value that
// get_constant_from_source cannot fold then fails with a message naming the input index.
std::shared_ptr<op::v0::Constant> folded(const NodeContext& ctx, size_t index) {
    auto constant = util::get_constant_from_source(ctx.input(index));
    FRONT_END_OP_CONVERSION_CHECK(constant, ctx.where(), ": input ", index, " must be a constant");
    return constant;
}

}  // namespace

// Only the codes listed in the switch map to a type, for example 6 to f32. Any other code, such as
// 8, 9 or 10, falls through to the check and fails with the node's name.
element::Type element_type_of_code(int64_t code, const std::string& where) {
    switch (code) {
    case 0: return element::u8;
    case 1: return element::i8;
    case 2: return element::i16;
    case 3: return element::i32;
    case 4: return element::i64;
    case 5: return element::f16;
    case 6: return element::f32;
    case 7: return element::f64;
    case 11: return element::boolean;
    case 15: return element::bf16;
    default: break;
    }
    FRONT_END_OP_CONVERSION_CHECK(false, where, ": torch scalar type ", code, " has no element type");
    return {};
}

NodeContext::NodeContext(std::string op_type, std::shared_ptr<TorchDecoder> decoder, std::vector<Argument> inputs)
    : frontend::NodeContext(std::move(op_type)), m_decoder(std::move(decoder)), m_inputs(std::move(inputs)) {}

NodeContext::~NodeContext() = default;

std::string node_name(const TorchDecoder& node) {
    return node.get_op_type() + " (" + node.get_output_debug_name(0) + ")";
}

std::string NodeContext::where() const { return node_name(*m_decoder); }

bool NodeContext::input_is_none(size_t index) const {
    // An index past the end counts as None, so trailing optional arguments need no entry. A list
    // entry is never None, even when it is empty; only a non-list entry with no node is.
    return index >= m_inputs.size() || (!m_inputs[index].is_list && !m_inputs[index].value.get_node());
}

Output<Node> NodeContext::input(size_t index) const {
    FRONT_END_OP_CONVERSION_CHECK(!input_is_none(index), where(), ": input ", index, " is missing");
    const Argument& argument = m_inputs[index];
    if (!argument.is_list)
        return argument.value;
    // A list read as one value: the elements as a 1-D i64 tensor.
    OutputVector parts;
    // Each element, scalar or one-element, is reshaped to shape {1} so that Concat on axis 0 can
    // join them. A list of three scalars becomes a tensor of shape {3}.
    const auto one = op::v0::Constant::create(element::i64, Shape{1}, std::vector<int64_t>{1});
    for (const auto& element : argument.elements) {
        FRONT_END_OP_CONVERSION_CHECK(element.get_node(), where(), ": input ", index, " has an empty entry");
        // Elements of any other type are converted, so that Concat sees a single element type.
        auto as_i64 = element.get_element_type() == element::i64 ? element
                                                                  : std::make_shared<op::v0::Convert>(element, element::i64)->output(0);
        parts.push_back(std::make_shared<op::v1::Reshape>(as_i64, one, false));
    }
    // An empty list yields an empty i64 constant of shape {0}, because no Concat is built from
    // zero parts.
    if (parts.empty())
        return op::v0::Constant::create(element::i64, Shape{0}, std::vector<int64_t>{});
    return std::make_shared<op::v0::Concat>(parts, 0);
}

OutputVector NodeContext::input_list(size_t index) const {
    // A list comes back as its raw elements, not converted or reshaped, so empty values may appear
    // among them.
    if (index < m_inputs.size() && m_inputs[index].is_list)
        return m_inputs[index].elements;
    return {input(index)};
}

bool NodeContext::is_constant(size_t index) const {
    // None counts as constant, so the readers that take a fallback succeed on it.
    return input_is_none(index) || util::get_constant_from_source(input(index)) != nullptr;
}

std::vector<int64_t> NodeContext::const_ints(size_t index) const {
    return folded(*this, index)->cast_vector<int64_t>();
}

std::vector<int64_t> NodeContext::const_ints(size_t index, std::vector<int64_t> fallback) const {
    return input_is_none(index) ? fallback : const_ints(index);
}

int64_t NodeContext::const_int(size_t index) const {
    const auto values = const_ints(index);
    // A scalar or a one-element constant passes; a two-element constant such as [2, 3] fails.
    FRONT_END_OP_CONVERSION_CHECK(values.size() == 1, where(), ": input ", index, " must be one integer");
    return values[0];
}

int64_t NodeContext::const_int(size_t index, int64_t fallback) const {
    return input_is_none(index) ? fallback : const_int(index);
}

double NodeContext::const_double(size_t index, double fallback) const {
    if (input_is_none(index))
        return fallback;
    const auto values = folded(*this, index)->cast_vector<double>();
    FRONT_END_OP_CONVERSION_CHECK(values.size() == 1, where(), ": input ", index, " must be one number");
    return values[0];
}

// Reads through const_double, so any nonzero number is true, and the fallback goes through double
// as 1.0 or 0.0.
bool NodeContext::const_bool(size_t index, bool fallback) const { return const_double(index, fallback) != 0.0; }

element::Type NodeContext::const_type(size_t index, const element::Type& fallback) const {
    // The input must fold to one integer, which is then read as a torch scalar type code.
    return input_is_none(index) ? fallback : element_type_of_code(const_int(index), where());
}

std::string NodeContext::string_attribute(const std::string& name, const std::string& fallback) const {
    const Any value = get_raw_attribute(name);
    // An attribute the decoder does not report comes back as an empty Any and gives the fallback;
    // otherwise the value is read as a string.
    return value.empty() ? fallback : value.read_any_as<std::string>();
}

Any NodeContext::get_values_from_const_input(int idx) const {
    const auto index = static_cast<size_t>(idx);
    // None and list inputs give an empty Any, so the base-class readers see them as having no
    // constant value.
    if (input_is_none(index) || m_inputs[index].is_list)
        return {};
    return constant_value(m_inputs[index].value);
}

Any NodeContext::get_raw_attribute(const std::string& name) const { return m_decoder->get_attribute(name); }

Any NodeContext::adapt_value(const Any& data, const std::type_info& type) const {
    // An integer asked for as element::Type is taken as a torch scalar type code; every other
    // request returns the data unchanged.
    if (type == typeid(element::Type) && data.is<int64_t>())
        return element_type_of_code(data.as<int64_t>(), where());
    return data;
}

}  // namespace qx::frontend::pytorch
