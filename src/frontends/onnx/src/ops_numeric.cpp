// Translators of the operators that map onto one core operation of their own: BitCast, Det
// (computed in f32 or f64; the narrower floating-point types are converted around it),
// MelWeightMatrix (computed in f32, converted to the type asked for) and TfIdfVectorizer
// (integer tokens).
#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/bit_cast.hpp"
#include "quorvix/op/det.hpp"
#include "quorvix/op/mel_weight_matrix.hpp"
#include "quorvix/op/tf_idf_vectorizer.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

// Rejects a 'to' that is dynamic or string, and rejects any width change unless the input's type
// is still dynamic. For example, f32 to i32 passes because both are 32 bits, while f32 to f16
// fails.
OutputVector bit_cast(const NodeContext& ctx) {
    const auto to = element_type_of(static_cast<int>(ctx.get_int("to", 0)));
    const auto from = ctx.input(0).get_element_type();
    FRONT_END_OP_CONVERSION_CHECK(to.is_static() && to != element::string, ctx.where(),
                                  ": 'to' names no type the bits can be read as");
    // A dynamic input type skips the width check, so a mismatch can only surface once the type is
    // known.
    FRONT_END_OP_CONVERSION_CHECK(from.is_dynamic() || from.bitwidth() == to.bitwidth(), ctx.where(),
                                  ": BitCast keeps the width, and ", from, " and ", to, " differ");
    return {std::make_shared<op::internal::BitCast>(ctx.input(0), to)};
}

// f32 and f64 feed Det directly. Any other type is converted to f32 first, and the determinant is
// converted back. For example, an f16 input gives f16→f32→Det→f16.
OutputVector det(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto type = x.get_element_type();
    const bool evaluated = type == element::f32 || type == element::f64;
    // The variable named det shadows the function from here on, so later lines see the node.
    const auto det = std::make_shared<op::internal::Det>(evaluated ? x : as_type(x, element::f32));
    return {evaluated ? det->output(0) : as_type(det, type)};
}

OutputVector mel_weight_matrix(const NodeContext& ctx) {
    // The attribute holds a type code that element_type_of maps to a type. The check accepts only
    // static real types.
    const auto type = element_type_of(static_cast<int>(ctx.get_int("output_datatype", 1)));
    FRONT_END_OP_CONVERSION_CHECK(type.is_static() && type.is_real(), ctx.where(),
                                  ": output_datatype must name a floating-point type");
    // The node takes every input of the ONNX node, in order, and its output is converted to the
    // requested type.
    return {as_type(std::make_shared<op::internal::MelWeightMatrix>(ctx.inputs()), type)};
}

OutputVector tf_idf_vectorizer(const NodeContext& ctx) {
    // Only integer pools are accepted. Absent attributes default to an empty mode, zero lengths
    // and empty lists.
    FRONT_END_OP_CONVERSION_CHECK(!ctx.has_attr("pool_strings"), ctx.where(), ": string pools are not supported");
    op::internal::TfIdfVectorizer::Attributes a;
    a.mode = ctx.get_string("mode", "");
    a.min_gram = ctx.get_int("min_gram_length", 0);
    a.max_gram = ctx.get_int("max_gram_length", 0);
    a.max_skip = ctx.get_int("max_skip_count", 0);
    a.ngram_counts = ctx.get_ints("ngram_counts");
    a.ngram_indexes = ctx.get_ints("ngram_indexes");
    a.pool = ctx.get_ints("pool_int64s");
    a.weights = ctx.get_floats("weights");
    return {std::make_shared<op::internal::TfIdfVectorizer>(ctx.input(0), a)};
}

}  // namespace

void add_numeric_translators(TranslatorTable& table) {
    table.add("BitCast", 26, bit_cast);
    table.add("Det", 11, det);
    table.add("MelWeightMatrix", 17, mel_weight_matrix);
    table.add("TfIdfVectorizer", 9, tf_idf_vectorizer);
}

}  // namespace qx::onnx_fe
