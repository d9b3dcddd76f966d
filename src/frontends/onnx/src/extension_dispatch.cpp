#include "extension_dispatch.hpp"

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/frontend/node_context.hpp"

namespace qx::onnx_fe {
namespace {

// What a conversion function sees of an ONNX node. Inputs are positional: ONNX names no ports.
class ExtensionContext : public frontend::NodeContext {
public:
    explicit ExtensionContext(const onnx_fe::NodeContext& ctx)
        : frontend::NodeContext(ctx.node().op_type()), m_ctx(ctx) {}

    size_t get_input_size() const override { return m_ctx.input_size(); }
    Output<Node> get_input(int idx) const override {
        FRONT_END_OP_CONVERSION_CHECK(idx >= 0, m_ctx.where(), " has no input ", idx);
        return m_ctx.input(static_cast<size_t>(idx));
    }

    Any get_values_from_const_input(int idx) const override {
        if (idx < 0 || !m_ctx.has_input(static_cast<size_t>(idx)))
            return {};
        const auto constant = util::get_constant_from_source(m_ctx.input(static_cast<size_t>(idx)));
        return constant ? values_of(*constant) : Any();
    }

    Any get_raw_attribute(const std::string& name) const override {
        using A = qx_onnx::AttributeProto;
        for (const auto& attr : m_ctx.node().attribute()) {
            if (attr.name() != name)
                continue;
            switch (attr.type()) {
            case A::INT: return attr.i();
            case A::FLOAT: return attr.f();
            case A::STRING: return attr.s();
            case A::INTS: return std::vector<int64_t>(attr.ints().begin(), attr.ints().end());
            case A::FLOATS: return std::vector<float>(attr.floats().begin(), attr.floats().end());
            case A::STRINGS: return std::vector<std::string>(attr.strings().begin(), attr.strings().end());
            case A::TENSOR: return m_ctx.get_tensor(name);
            default: return {};  // graphs and sparse tensors are not offered to extensions
            }
        }
        return {};
    }

    // ONNX stores element types as the codes of TensorProto's data types.
    Any adapt_value(const Any& data, const std::type_info& type) const override {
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

private:
    // A scalar for a constant of rank 0, else the flat list of its values.
    template <class T>
    static Any values_as(const op::v0::Constant& constant) {
        const auto values = constant.cast_vector<T>();
        if (constant.get_shape().empty() && values.size() == 1)
            return values[0];
        return values;
    }

    static Any values_of(const op::v0::Constant& constant) {
        const auto type = constant.get_element_type();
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

    const onnx_fe::NodeContext& m_ctx;
};

bool matches(const frontend::ConversionExtensionBase& extension, const qx_onnx::NodeProto& node) {
    if (extension.get_op_type() != node.op_type())
        return false;
    if (const auto* onnx = dynamic_cast<const frontend::onnx::ConversionExtension*>(&extension))
        return plain_domain(onnx->get_domain()) == plain_domain(node.domain());
    return true;
}

OutputVector call_converter(const frontend::ConversionExtensionBase& extension, const frontend::NodeContext& context) {
    if (const auto* onnx = dynamic_cast<const frontend::onnx::ConversionExtension*>(&extension)) {
        if (!onnx->get_converter())
            throw std::bad_function_call();
        return onnx->get_converter()(context);
    }
    const auto& generic = static_cast<const frontend::ConversionExtension&>(extension);
    if (generic.get_converter())
        return generic.get_converter()(context);
    FRONT_END_OP_CONVERSION_CHECK(!generic.get_converter_named(), "ONNX operators have no named ports: their ",
                                  "conversion extensions must return a list of outputs");
    throw std::bad_function_call();
}

// The number of outputs the node needs: up to its last output with a name.
size_t needed_outputs(const qx_onnx::NodeProto& node) {
    size_t needed = 0;
    for (int i = 0; i < node.output_size(); ++i)
        if (!node.output(i).empty())
            needed = static_cast<size_t>(i) + 1;
    return needed;
}

}  // namespace

std::optional<OutputVector> convert_by_extension(const frontend::ExtensionHolder& extensions, const NodeContext& ctx) {
    const auto& all = extensions.conversions();
    const auto found = std::find_if(all.rbegin(), all.rend(), [&](const auto& e) { return matches(*e, ctx.node()); });
    if (found == all.rend())
        return std::nullopt;
    const auto& domain = ctx.node().domain();
    const std::string where = ctx.where() + (domain.empty() ? "" : " of the domain '" + domain + "'");
    OutputVector outputs;
    try {
        const ExtensionContext context(ctx);
        outputs = call_converter(**found, context);
    } catch (const std::exception& e) {
        FRONT_END_OP_CONVERSION_CHECK(false, where, " cannot be converted by its conversion extension:\n", e.what());
    }
    const size_t needed = needed_outputs(ctx.node());
    const auto declared = static_cast<size_t>(ctx.node().output_size());
    FRONT_END_OP_CONVERSION_CHECK(outputs.size() >= needed && outputs.size() <= declared, where,
                                  ": its conversion extension returned ", outputs.size(), " outputs; the node has ",
                                  declared);
    for (size_t i = 0; i < outputs.size(); ++i)
        FRONT_END_OP_CONVERSION_CHECK(outputs[i].get_node(), where,
                                      ": its conversion extension returned no port for output ", i);
    return outputs;
}

}  // namespace qx::onnx_fe
