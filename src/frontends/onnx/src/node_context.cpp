/*
 * Implements the node context that translators and conversion extensions use to read one ONNX
 * node. Attributes are found by a linear search of the node's attribute list, and the typed
 * getters fall back only when the name is absent. Required inputs go through input(), so a missing
 * one raises an OpConversionFailure prefixed by where(). The extension-facing lookups of constant
 * inputs and raw attributes return an empty Any instead.
 */
#include "node_context.hpp"

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/frontend/exception.hpp"

namespace qx::onnx_fe {
namespace {

// A scalar for a constant of rank 0, else the flat list of its values.
template <class T>
Any values_as(const op::v0::Constant& constant) {
    // Only a rank-0 constant becomes a scalar: shape {} holding 5 gives 5, while shape {1} holding
    // 5 gives a one-element vector.
    const auto values = constant.cast_vector<T>();
    if (constant.get_shape().empty() && values.size() == 1)
        return values[0];
    return values;
}

Any values_of(const op::v0::Constant& constant) {
    const auto type = constant.get_element_type();
    // Boolean and f64 are tested before the broader real and integral checks, so f64 keeps double
    // precision while other real types narrow to float; a type matching none gives an empty Any.
    if (type == element::boolean)
        return values_as<bool>(constant);
    if (type == element::f64)
        return values_as<double>(constant);
    if (type.is_real())
        return values_as<float>(constant);
    if (type.is_integral_number())
        return values_as<int64_t>(constant);
    return {};
}

}  // namespace

NodeContext::~NodeContext() = default;

Output<Node> NodeContext::get_input(int idx) const {
    // Rejects negative indices before the cast, which would otherwise turn -1 into a huge size_t.
    FRONT_END_OP_CONVERSION_CHECK(idx >= 0, where(), " has no input ", idx);
    return input(static_cast<size_t>(idx));
}

Any NodeContext::get_values_from_const_input(int idx) const {
    if (idx < 0 || !has_input(static_cast<size_t>(idx)))
        return {};
    const auto constant = util::get_constant_from_source(input(static_cast<size_t>(idx)));
    return constant ? values_of(*constant) : Any();
}

Any NodeContext::get_raw_attribute(const std::string& name) const {
    using A = qx_onnx::AttributeProto;
    const auto* attr = find(name);
    if (!attr)
        return {};
    switch (attr->type()) {
    case A::INT: return attr->i();
    case A::FLOAT: return attr->f();
    case A::STRING: return attr->s();
    case A::INTS: return std::vector<int64_t>(attr->ints().begin(), attr->ints().end());
    case A::FLOATS: return std::vector<float>(attr->floats().begin(), attr->floats().end());
    case A::STRINGS: return std::vector<std::string>(attr->strings().begin(), attr->strings().end());
    case A::TENSOR: return get_tensor(name);
    default: return {};  // graphs and sparse tensors are not offered to extensions
    }
}

// ONNX stores element types as the codes of TensorProto's data types.
Any NodeContext::adapt_value(const Any& data, const std::type_info& type) const {
    // Converts only an int64 code requested as element::Type, or an int64 list requested as a
    // vector of types, narrowing each code to int; a list of two codes gives two types, and any
    // other request returns the data unchanged.
    if (type == typeid(element::Type) && data.is<int64_t>())
        return element_type_of(static_cast<int>(data.as<int64_t>()));
    if (type == typeid(std::vector<element::Type>) && data.is<std::vector<int64_t>>()) {
        std::vector<element::Type> types;
        for (const auto code : data.as<std::vector<int64_t>>())
            types.push_back(element_type_of(static_cast<int>(code)));
        return types;
    }
    return data;
}

const Output<Node>& NodeContext::input(size_t index) const {
    // An index past the end or an input omitted with an empty name both fail here.
    FRONT_END_OP_CONVERSION_CHECK(has_input(index), where(), " needs its input ", index);
    return m_inputs[index];
}

const qx_onnx::AttributeProto* NodeContext::find(const std::string& name) const {
    for (const auto& attr : m_node.attribute())
        if (attr.name() == name)
            return &attr;
    return nullptr;
}

int64_t NodeContext::get_int(const std::string& name, int64_t fallback) const {
    const auto* attr = find(name);
    // The attribute's type is not checked: a present attribute is read through i() whatever it
    // holds, and the fallback applies only when the name is missing.
    return attr ? attr->i() : fallback;
}

float NodeContext::get_float(const std::string& name, float fallback) const {
    const auto* attr = find(name);
    return attr ? attr->f() : fallback;
}

std::string NodeContext::get_string(const std::string& name, const std::string& fallback) const {
    const auto* attr = find(name);
    return attr ? attr->s() : fallback;
}

std::vector<int64_t> NodeContext::get_ints(const std::string& name, std::vector<int64_t> fallback) const {
    const auto* attr = find(name);
    return attr ? std::vector<int64_t>(attr->ints().begin(), attr->ints().end()) : fallback;
}

std::vector<float> NodeContext::get_floats(const std::string& name, std::vector<float> fallback) const {
    const auto* attr = find(name);
    return attr ? std::vector<float>(attr->floats().begin(), attr->floats().end()) : fallback;
}

std::vector<std::string> NodeContext::get_strings(const std::string& name, std::vector<std::string> fallback) const {
    const auto* attr = find(name);
    return attr ? std::vector<std::string>(attr->strings().begin(), attr->strings().end()) : fallback;
}

std::shared_ptr<op::v0::Constant> NodeContext::get_tensor(const std::string& name) const {
    const auto* attr = find(name);
    FRONT_END_OP_CONVERSION_CHECK(attr && attr->has_t(), where(), " has no tensor attribute '", name, "'");
    return make_constant(attr->t(), m_graph);
}

const qx_onnx::GraphProto& NodeContext::get_graph(const std::string& name) const {
    const auto* attr = find(name);
    FRONT_END_OP_CONVERSION_CHECK(attr && attr->has_g(), where(), " has no graph attribute '", name, "'");
    // The reference points into the node, so it stays valid only while the NodeProto this context
    // refers to lives.
    return attr->g();
}

Body NodeContext::convert_body(const std::string& name, const BodyInputs& inputs) const {
    const auto& graph = get_graph(name);
    // Checks run in order: the graph attribute must exist, a converter must be set through
    // set_body_converter, and the input counts must match, so a graph with 3 inputs given 2
    // BodyInputs fails.
    FRONT_END_OP_CONVERSION_CHECK(m_bodies, where(), ": graph attributes are not converted here");
    FRONT_END_OP_CONVERSION_CHECK(static_cast<size_t>(graph.input_size()) == inputs.size(), where(), ": the graph '",
                                  name, "' has ", graph.input_size(), " inputs; ", inputs.size(), " are expected");
    return (*m_bodies)(graph, inputs);
}

std::vector<int64_t> NodeContext::constant_ints(size_t index) const {
    // A missing input fails inside input() before folding is tried; the folded values are cast to
    // int64 whatever the constant's element type.
    const auto constant = util::get_constant_from_source(input(index));
    FRONT_END_OP_CONVERSION_CHECK(constant, where(), " needs a constant input ", index);
    return constant->cast_vector<int64_t>();
}

std::string NodeContext::where() const {
    // For a node named conv1 of type Conv this gives Node 'conv1' (Conv).
    return "Node '" + m_node.name() + "' (" + m_node.op_type() + ")";
}

}  // namespace qx::onnx_fe
