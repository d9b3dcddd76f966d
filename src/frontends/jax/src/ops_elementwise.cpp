// Translators of arithmetic, comparisons, logic, activations and selection. Operands of a binary
// primitive share one element type in a jaxpr, so none is converted.
#include "quorvix/op/abs.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/bitwise.hpp"
#include "quorvix/op/ceiling.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/cos.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/erf.hpp"
#include "quorvix/op/exp.hpp"
#include "quorvix/op/floor.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/greater_eq.hpp"
#include "quorvix/op/is_finite.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/less_eq.hpp"
#include "quorvix/op/log.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/mod.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/not_equal.hpp"
#include "quorvix/op/power.hpp"
#include "quorvix/op/round.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/sign.hpp"
#include "quorvix/op/sin.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/tanh.hpp"
#include "quorvix/op/trigonometric.hpp"
#include "translators.hpp"

namespace qx::frontend::jax {
namespace {

// Every input unchanged (optimization_barrier passes several).
OutputVector identity(const NodeContext& ctx) { return ctx.inputs(); }

// lax.div truncates integer quotients toward zero.
OutputVector div(const NodeContext& ctx) {
    const bool floor_division = false;
    return {std::make_shared<op::v1::Divide>(ctx.input(0), ctx.input(1), floor_division)};
}

OutputVector rsqrt(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    return {std::make_shared<op::v1::Divide>(scalar_like(x, 1), std::make_shared<op::v0::Sqrt>(x))};
}

// x to a whole power as products by repeated squaring (as JAX computes it): an element-wise
// product is a fast step where a general power is a call to pow per element. A negative power
// is one over the positive one.
OutputVector integer_pow(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const auto y = ctx.int_param("y");
    if (y == 0)
        return {std::make_shared<op::v1::Power>(x, scalar_like(x, 0.0))};
    Output<Node> result, square = x;
    for (uint64_t n = y < 0 ? -static_cast<uint64_t>(y) : static_cast<uint64_t>(y);; n >>= 1) {
        if (n & 1)
            result = result.get_node() ? std::make_shared<op::v1::Multiply>(result, square)->output(0) : square;
        if (n <= 1)
            break;
        square = std::make_shared<op::v1::Multiply>(square, square);
    }
    if (y < 0)
        return {std::make_shared<op::v1::Divide>(scalar_like(x, 1), result)};
    return {result};
}

OutputVector square(const NodeContext& ctx) { return {std::make_shared<op::v1::Multiply>(ctx.input(0), ctx.input(0))}; }

// f(x) + offset, for log1p and expm1.
template <class Op>
OutputVector shifted(const NodeContext& ctx, double inner, double outer) {
    const auto x = ctx.input(0);
    const auto in = inner == 0 ? x : std::make_shared<op::v1::Add>(x, scalar_like(x, inner))->output(0);
    const Output<Node> y = std::make_shared<Op>(in);
    return {outer == 0 ? y : std::make_shared<op::v1::Add>(y, scalar_like(x, outer))->output(0)};
}

OutputVector round(const NodeContext& ctx) {
    // rounding_method 0 rounds halves away from zero, 1 to even.
    const auto mode = ctx.int_param("rounding_method", 0) == 1 ? op::v5::Round::RoundMode::HALF_TO_EVEN
                                                               : op::v5::Round::RoundMode::HALF_AWAY_FROM_ZERO;
    return {std::make_shared<op::v5::Round>(ctx.input(0), mode)};
}

OutputVector clamp(const NodeContext& ctx) {
    // clamp(lo, x, hi)
    const auto low = std::make_shared<op::v1::Maximum>(ctx.input(1), ctx.input(0));
    return {std::make_shared<op::v1::Minimum>(low, ctx.input(2))};
}

// select_n(which, case0, case1, ...): case k where which is k; a boolean `which` picks between two.
OutputVector select_n(const NodeContext& ctx) {
    const auto which = ctx.input(0);
    const size_t cases = ctx.get_input_size() - 1;
    FRONT_END_OP_CONVERSION_CHECK(cases >= 1, ctx.where(), " needs at least one case");
    if (which.get_element_type() == element::boolean) {
        FRONT_END_OP_CONVERSION_CHECK(cases == 2, ctx.where(), ": a boolean selector picks one of two cases");
        return {std::make_shared<op::v1::Select>(which, ctx.input(2), ctx.input(1))};
    }
    Output<Node> result = ctx.input(1);
    for (size_t k = 1; k < cases; ++k) {
        const auto is_k = std::make_shared<op::v1::Equal>(which, scalar_like(which, static_cast<double>(k)));
        result = std::make_shared<op::v1::Select>(is_k, ctx.input(k + 1), result);
    }
    return {result};
}

}  // namespace

void add_elementwise(Translators& t) {
    t["add"] = binary<op::v1::Add>;
    t["add_any"] = binary<op::v1::Add>;
    t["sub"] = binary<op::v1::Subtract>;
    t["mul"] = binary<op::v1::Multiply>;
    t["div"] = div;
    t["rem"] = binary<op::v1::Mod>;
    t["pow"] = binary<op::v1::Power>;
    t["max"] = binary<op::v1::Maximum>;
    t["min"] = binary<op::v1::Minimum>;
    t["eq"] = binary<op::v1::Equal>;
    t["ne"] = binary<op::v1::NotEqual>;
    t["lt"] = binary<op::v1::Less>;
    t["le"] = binary<op::v1::LessEqual>;
    t["gt"] = binary<op::v1::Greater>;
    t["ge"] = binary<op::v1::GreaterEqual>;
    // On booleans the bitwise operations are the logical ones.
    t["and"] = binary<op::v13::BitwiseAnd>;
    t["or"] = binary<op::v13::BitwiseOr>;
    t["xor"] = binary<op::v13::BitwiseXor>;
    t["not"] = unary<op::v13::BitwiseNot>;
    t["neg"] = unary<op::v0::Negative>;
    t["abs"] = unary<op::v0::Abs>;
    t["sign"] = unary<op::v0::Sign>;
    t["floor"] = unary<op::v0::Floor>;
    t["ceil"] = unary<op::v0::Ceiling>;
    t["round"] = round;
    t["exp"] = unary<op::v0::Exp>;
    t["log"] = unary<op::v0::Log>;
    t["log1p"] = [](const NodeContext& ctx) { return shifted<op::v0::Log>(ctx, 1, 0); };
    t["expm1"] = [](const NodeContext& ctx) { return shifted<op::v0::Exp>(ctx, 0, -1); };
    t["sqrt"] = unary<op::v0::Sqrt>;
    t["rsqrt"] = rsqrt;
    t["integer_pow"] = integer_pow;
    t["square"] = square;
    t["sin"] = unary<op::v0::Sin>;
    t["cos"] = unary<op::v0::Cos>;
    t["tan"] = unary<op::v0::Tan>;
    t["tanh"] = unary<op::v0::Tanh>;
    t["logistic"] = unary<op::v0::Sigmoid>;
    t["erf"] = unary<op::v0::Erf>;
    t["is_finite"] = unary<op::v10::IsFinite>;
    t["clamp"] = clamp;
    t["select_n"] = select_n;
    for (const char* name : {"stop_gradient", "copy", "copy_p", "reduce_precision", "optimization_barrier"})
        t[name] = identity;
}

}  // namespace qx::frontend::jax
