// Translators of the numeric operators that map onto one core operation of their own: BitCast
// and Det (computed in f32 or f64; the narrower floating-point types are converted around it).
#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/bit_cast.hpp"
#include "quorvix/op/det.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

OutputVector bit_cast(const NodeContext& ctx) {
    const auto to = element_type_of(static_cast<int>(ctx.get_int("to", 0)));
    const auto from = ctx.input(0).get_element_type();
    FRONT_END_OP_CONVERSION_CHECK(to.is_static() && to != element::string, ctx.where(),
                                  ": 'to' names no type the bits can be read as");
    FRONT_END_OP_CONVERSION_CHECK(from.is_dynamic() || from.bitwidth() == to.bitwidth(), ctx.where(),
                                  ": BitCast keeps the width, and ", from, " and ", to, " differ");
    return {std::make_shared<op::internal::BitCast>(ctx.input(0), to)};
}

OutputVector det(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto type = x.get_element_type();
    const bool evaluated = type == element::f32 || type == element::f64;
    const auto det = std::make_shared<op::internal::Det>(evaluated ? x : as_type(x, element::f32));
    return {evaluated ? det->output(0) : as_type(det, type)};
}

}  // namespace

void add_numeric_translators(TranslatorTable& table) {
    table.add("BitCast", 26, bit_cast);
    table.add("Det", 11, det);
}

}  // namespace qx::onnx_fe
