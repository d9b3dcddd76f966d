/*
 * Picks the conversion that serves one ONNX node and wraps it so that its failures name the node.
 * find_conversion passes the shared lookup four things: the node's type, the given extension
 * holder or an empty one, a built-in lookup keyed by the node's domain, type and operator-set
 * version, and serves as the filter over extensions. The conversion found is then wrapped by
 * guard_extension or guard_translator, chosen by where it came from. serves can itself throw while
 * the lookup runs. The extension guard checks the result against needed_outputs and the node's
 * declared output count.
 */
#include "extension_dispatch.hpp"

#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

using Conversion = frontend::Conversion<NodeContext>;

// "Node 'name' (Type) of the domain 'd'" for the messages of extensions.
std::string extension_where(const NodeContext& ctx) {
    // An empty domain adds nothing, so a default-domain node reads only as its where() text.
    const auto& domain = ctx.node().domain();
    return ctx.where() + (domain.empty() ? "" : " of the domain '" + domain + "'");
}

// Whether an extension of the node's type serves it: an ONNX one in its own domain, a generic
// one in any. A generic one that only names its outputs cannot serve ONNX nodes, which have no
// named ports: rather than pass it over, the conversion fails.
bool serves(const frontend::ConversionExtensionBase& extension, const NodeContext& ctx) {
    // An ONNX extension serves only nodes of its own domain; both sides go through plain_domain,
    // so "ai.onnx" and "" compare equal.
    if (const auto* onnx = dynamic_cast<const frontend::onnx::ConversionExtension*>(&extension))
        return plain_domain(onnx->get_domain()) == plain_domain(ctx.node().domain());
    const auto* generic = dynamic_cast<const frontend::ConversionExtension*>(&extension);
    // The check passes in three cases: the extension is not generic, it has a list-returning
    // converter, or it has no named-output converter either. Any extension that is neither ONNX
    // nor generic serves the node.
    FRONT_END_OP_CONVERSION_CHECK(!generic || generic->get_converter() || !generic->get_converter_named(),
                                  extension_where(ctx), " cannot be converted by its conversion extension:\n",
                                  "ONNX operators have no named ports: their conversion extensions must return a list",
                                  " of outputs");
    return true;
}

// The number of outputs the node needs: up to its last output with a name.
size_t needed_outputs(const qx_onnx::NodeProto& node) {
    // For outputs ["a", "", "b", ""] this gives 3, so trailing unnamed outputs may be left out;
    // all names empty gives 0.
    size_t needed = 0;
    for (int i = 0; i < node.output_size(); ++i)
        if (!node.output(i).empty())
            needed = static_cast<size_t>(i) + 1;
    return needed;
}

frontend::Translator<NodeContext> guard_extension(frontend::Translator<NodeContext> converter) {
    return [converter = std::move(converter)](const NodeContext& ctx) {
        const std::string where = extension_where(ctx);
        OutputVector outputs;
        try {
            // Any std::exception from the extension becomes an OpConversionFailure carrying its
            // what() text and the node's place.
            outputs = converter(ctx);
        } catch (const std::exception& e) {
            FRONT_END_OP_CONVERSION_CHECK(false, where, " cannot be converted by its conversion extension:\n",
                                          e.what());
        }
        const size_t needed = needed_outputs(ctx.node());
        const auto declared = static_cast<size_t>(ctx.node().output_size());
        // The count must lie between the needed and the declared outputs. For outputs ["y", ""], 1
        // or 2 results pass, while 0 or 3 fail.
        FRONT_END_OP_CONVERSION_CHECK(outputs.size() >= needed && outputs.size() <= declared, where,
                                      ": its conversion extension returned ", outputs.size(), " outputs; the node has ",
                                      declared);
        // Each returned port must refer to a node; an empty Output fails with its index.
        for (size_t i = 0; i < outputs.size(); ++i)
            FRONT_END_OP_CONVERSION_CHECK(outputs[i].get_node(), where,
                                          ": its conversion extension returned no port for output ", i);
        return outputs;
    };
}

frontend::Translator<NodeContext> guard_translator(frontend::Translator<NodeContext> translator) {
    return [translator = std::move(translator)](const NodeContext& ctx) -> OutputVector {
        try {
            // Conversion and general failures go through as they are; any other core Exception
            // becomes a validation failure that names the node through describe.
            return translator(ctx);
        } catch (const frontend::OpConversionFailure&) {
            throw;
        } catch (const frontend::GeneralFailure&) {
            throw;
        } catch (const Exception& e) {
            FRONT_END_OP_VALIDATION_CHECK(false, describe(ctx.node()), " cannot be converted:\n", e.what());
        }
        return {};
    };
}

}  // namespace

Conversion find_conversion(const frontend::ExtensionHolder* extensions, const NodeContext& ctx) {
    // Built once and shared, this empty holder lets the lookup run with no extensions when none
    // are given.
    static const frontend::ExtensionHolder none{frontend::onnx::ConversionExtension::get_type_info_static()};
    const auto& node = ctx.node();
    // Only the type varies between calls; the domain and operator-set version are always the
    // node's.
    const auto built_in = [&](const std::string& op_type) {
        return translators().find(node.domain(), op_type, ctx.opset());
    };
    const auto accepts = [&](const frontend::ConversionExtensionBase& e) { return serves(e, ctx); };
    Conversion found = frontend::find_conversion<frontend::onnx::ConversionExtension, NodeContext>(
        node.op_type(), extensions ? *extensions : none, built_in, accepts);
    // An empty result is returned unwrapped, so callers can test it the same way.
    if (found)
        found.translator = found.by_extension ? guard_extension(std::move(found.translator))
                                              : guard_translator(std::move(found.translator));
    return found;
}

std::string describe(const qx_onnx::NodeProto& node) {
    return "Node '" + node.name() + "' (" + (node.domain().empty() ? "" : node.domain() + ".") + node.op_type() + ")";
}

}  // namespace qx::onnx_fe
