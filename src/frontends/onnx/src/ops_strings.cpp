// Translators of the operators over strings onto the core's string operations. (Equal of two
// string tensors is the comparison's translator.)
#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/string_ops.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

OutputVector string_concat(const NodeContext& ctx) {
    return {std::make_shared<op::internal::StringConcat>(ctx.input(0), ctx.input(1))};
}

OutputVector string_split(const NodeContext& ctx) {
    // When the attributes are absent, the defaults passed are an empty delimiter and a maxsplit of
    // -1.
    const auto split = std::make_shared<op::internal::StringSplit>(ctx.input(0), ctx.get_string("delimiter", ""),
                                                                   ctx.get_int("maxsplit", -1));
    // All outputs of the core node are returned, in their order.
    return split->outputs();
}

OutputVector regex_full_match(const NodeContext& ctx) {
    // pattern has no usable default, so its absence fails conversion before the empty fallback
    // could take effect.
    FRONT_END_OP_CONVERSION_CHECK(ctx.has_attr("pattern"), ctx.where(), " needs the attribute pattern");
    return {std::make_shared<op::internal::RegexFullMatch>(ctx.input(0), ctx.get_string("pattern", ""))};
}

OutputVector string_normalizer(const NodeContext& ctx) {
    op::internal::StringNormalizer::Attributes attributes;
    // Absent attributes take ONNX's defaults: no case change, case-insensitive matching and no
    // locale.
    attributes.case_change_action = ctx.get_string("case_change_action", "NONE");
    attributes.is_case_sensitive = ctx.get_int("is_case_sensitive", 0) != 0;
    attributes.locale = ctx.get_string("locale", "");
    attributes.stopwords = ctx.get_strings("stopwords");
    return {std::make_shared<op::internal::StringNormalizer>(ctx.input(0), std::move(attributes))};
}

}  // namespace

void add_string_translators(TranslatorTable& table) {
    // StringNormalizer serves from opset 10, the other three from opset 20.
    table.add("StringConcat", 20, string_concat);
    table.add("StringSplit", 20, string_split);
    table.add("RegexFullMatch", 20, regex_full_match);
    table.add("StringNormalizer", 10, string_normalizer);
}

}  // namespace qx::onnx_fe
