// Translators of arithmetic, comparisons, activations and selection.
#include <limits>

#include "quorvix/op/abs.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/bitwise.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/cos.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/elu.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/erf.hpp"
#include "quorvix/op/exp.hpp"
#include "quorvix/op/floor.hpp"
#include "quorvix/op/floor_mod.hpp"
#include "quorvix/op/gelu.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/greater_eq.hpp"
#include "quorvix/op/hard_sigmoid.hpp"
#include "quorvix/op/hswish.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/less_eq.hpp"
#include "quorvix/op/log.hpp"
#include "quorvix/op/logical_and.hpp"
#include "quorvix/op/logical_not.hpp"
#include "quorvix/op/logical_or.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/not_equal.hpp"
#include "quorvix/op/power.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/sin.hpp"
#include "quorvix/op/softplus.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/swish.hpp"
#include "quorvix/op/tanh.hpp"
#include "translators.hpp"

namespace qx::frontend::pytorch {
namespace {

// b * alpha, for the alpha argument of add and sub.
Output<Node> scaled(const NodeContext& ctx, const Output<Node>& b) {
    // alpha is input 2. When it is absent or None it reads as 1.0 and the Multiply is skipped.
    // Because it is read as a constant, a non-constant alpha fails conversion; the factor is built
    // with scalar_like from b.
    const double alpha = ctx.const_double(2, 1.0);
    return alpha == 1.0 ? b : std::make_shared<op::v1::Multiply>(b, scalar_like(b, alpha))->output(0);
}

// Used for the two-operand arithmetic, comparison, logical and bitwise ops. promoted brings both
// inputs to one element type, and they go to Op unchanged.
template <class Op>
OutputVector promoted_binary(const NodeContext& ctx) {
    const auto [a, b] = promoted(ctx.input(0), ctx.input(1));
    return {std::make_shared<Op>(a, b)};
}

OutputVector add(const NodeContext& ctx) {
    const auto [a, b] = promoted(ctx.input(0), ctx.input(1));
    return {std::make_shared<op::v1::Add>(a, scaled(ctx, b))};
}

OutputVector sub(const NodeContext& ctx) {
    const auto [a, b] = promoted(ctx.input(0), ctx.input(1));
    return {std::make_shared<op::v1::Subtract>(a, scaled(ctx, b))};
}

OutputVector rsub(const NodeContext& ctx) {
    const auto [a, b] = promoted(ctx.input(0), ctx.input(1));
    // The operands swap, so the result is b minus alpha times a; alpha scales input 0, not input
    // 1.
    return {std::make_shared<op::v1::Subtract>(b, scaled(ctx, a))};
}

// True division (integers divide as floats) unless a rounding mode says otherwise.
OutputVector div(const NodeContext& ctx) {
    auto [a, b] = promoted(ctx.input(0), ctx.input(1));
    // A missing rounding_mode attribute reads as empty, which selects true division.
    const std::string mode = ctx.string_attribute("rounding_mode", "");
    // floor mode divides in the promoted type with Divide's floor flag set, on integers and floats
    // alike.
    if (mode == "floor")
        return {std::make_shared<op::v1::Divide>(a, b, true)};
    // Integer and boolean operands: trunc keeps their type and uses Divide with the floor flag
    // off. True division converts both operands to f32 first, so 7 / 2 gives 3.5.
    if (!a.get_element_type().is_real()) {
        if (mode == "trunc")
            return {std::make_shared<op::v1::Divide>(a, b, false)};
        a = as_type(a, element::f32);
        b = as_type(b, element::f32);
    }
    Output<Node> q = std::make_shared<op::v1::Divide>(a, b);
    // A float trunc rounds the quotient toward zero as the sign times the floor of its magnitude.
    // For -7.0 / 2.0 = -3.5, floor(3.5) = 3, and the quotient is negative, so the result is -3.
    if (mode == "trunc") {
        const auto down = std::make_shared<op::v0::Floor>(std::make_shared<op::v0::Abs>(q));
        const auto negative = std::make_shared<op::v1::Less>(q, scalar_like(q, 0));
        q = std::make_shared<op::v1::Select>(negative, std::make_shared<op::v0::Negative>(down), down);
    }
    return {q};
}

OutputVector floordiv(const NodeContext& ctx) {
    const auto [a, b] = promoted(ctx.input(0), ctx.input(1));
    // Unlike div, this ignores any rounding_mode and always uses the floor flag.
    return {std::make_shared<op::v1::Divide>(a, b, true)};
}

OutputVector rsqrt(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    // Computed as 1 divided by Sqrt(x), with the 1 built by scalar_like from x.
    return {std::make_shared<op::v1::Divide>(scalar_like(x, 1), std::make_shared<op::v0::Sqrt>(x))};
}

OutputVector gelu(const NodeContext& ctx) {
    // Only approximate equal to "tanh" selects the tanh form. "none", a missing attribute or any
    // other string selects the erf form.
    const auto mode = ctx.string_attribute("approximate", "none") == "tanh" ? op::GeluApproximationMode::TANH
                                                                              : op::GeluApproximationMode::ERF;
    return {std::make_shared<op::v7::Gelu>(ctx.input(0), mode)};
}

OutputVector clamp_between(const NodeContext& ctx, double lo, double hi) {
    return {std::make_shared<op::v0::Clamp>(ctx.input(0), lo, hi)};
}

OutputVector clamp(const NodeContext& ctx) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const auto x = ctx.input(0);
    // Tensor bounds clamp by comparison; literal ones with Clamp.
    const bool literal = ctx.is_constant(1) && ctx.is_constant(2);
    if (literal)
        return clamp_between(ctx, ctx.const_double(1, -inf), ctx.const_double(2, inf));
    Output<Node> y = x;
    // Tensor bounds apply Maximum with min and then Minimum with max, each converted to x's type,
    // and a None bound is skipped. If min exceeds max, the result equals max, because Minimum runs
    // last.
    if (!ctx.input_is_none(1))
        y = std::make_shared<op::v1::Maximum>(y, as_type(ctx.input(1), x.get_element_type()));
    if (!ctx.input_is_none(2))
        y = std::make_shared<op::v1::Minimum>(y, as_type(ctx.input(2), x.get_element_type()));
    return {y};
}

OutputVector hardsigmoid(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    // alpha 1/6 and beta 0.5 give max(0, min(1, x/6 + 0.5)), so x = 3 gives 1 and x = -3 gives 0.
    return {std::make_shared<op::v0::HardSigmoid>(x, scalar_like(x, 1.0 / 6), scalar_like(x, 0.5))};
}

OutputVector leaky_relu(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    // The negative slope is input 1, with 0.01 when it is absent. Values with x > 0 keep x; others
    // become x * slope, so x = 0 gives 0 and x = -5 gives -0.05.
    const auto slope = scalar_like(x, ctx.const_double(1, 0.01));
    const auto positive = std::make_shared<op::v1::Greater>(x, scalar_like(x, 0));
    return {std::make_shared<op::v1::Select>(positive, x, std::make_shared<op::v1::Multiply>(x, slope))};
}

OutputVector elu(const NodeContext& ctx) {
    // Only alpha, input 1, reaches Elu. scale and input_scale must be constant 1 or absent; any
    // other value fails conversion.
    FRONT_END_OP_CONVERSION_CHECK(ctx.const_double(2, 1.0) == 1.0 && ctx.const_double(3, 1.0) == 1.0, ctx.where(),
                                  ": only scale and input_scale 1 are supported");
    return {std::make_shared<op::v0::Elu>(ctx.input(0), ctx.const_double(1, 1.0))};
}

OutputVector softplus(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const double beta = ctx.const_double(1, 1.0);
    const double threshold = ctx.const_double(2, 20.0);
    // torch returns x itself once beta * x passes the threshold.
    const auto bx = beta == 1.0 ? x : std::make_shared<op::v1::Multiply>(x, scalar_like(x, beta))->output(0);
    Output<Node> soft = std::make_shared<op::v4::SoftPlus>(bx);
    if (beta != 1.0)
        soft = std::make_shared<op::v1::Divide>(soft, scalar_like(x, beta));
    const auto linear = std::make_shared<op::v1::Greater>(bx, scalar_like(x, threshold));
    return {std::make_shared<op::v1::Select>(linear, x, soft)};
}

OutputVector where(const NodeContext& ctx) {
    // Only the two value inputs are promoted together; the condition is converted to boolean on
    // its own.
    const auto [a, b] = promoted(ctx.input(1), ctx.input(2));
    return {std::make_shared<op::v1::Select>(as_type(ctx.input(0), element::boolean), a, b)};
}

OutputVector masked_fill(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    // The fill value is converted to x's type rather than promoted, so the output keeps x's
    // element type; where the mask is true the value is taken.
    const auto value = as_type(ctx.input(2), x.get_element_type());
    return {std::make_shared<op::v1::Select>(as_type(ctx.input(1), element::boolean), value, x)};
}

OutputVector pow(const NodeContext& ctx) {
    const auto [a, b] = promoted(ctx.input(0), ctx.input(1));
    return {std::make_shared<op::v1::Power>(a, b)};
}

}  // namespace

// Fills the shared table keyed by torch operation name; assigning a name again would replace its
// earlier translator.
void add_elementwise(Translators& t) {
    t["aten::add"] = add;
    t["aten::sub"] = sub;
    t["aten::rsub"] = rsub;
    t["aten::mul"] = promoted_binary<op::v1::Multiply>;
    t["aten::div"] = div;
    // Several names share one translator: floordiv and floor_divide, and below, __and__ with
    // bitwise_and and __or__ with bitwise_or.
    t["aten::floordiv"] = floordiv;
    t["aten::floor_divide"] = floordiv;
    t["aten::remainder"] = promoted_binary<op::v1::FloorMod>;
    t["aten::pow"] = pow;
    t["aten::maximum"] = promoted_binary<op::v1::Maximum>;
    t["aten::minimum"] = promoted_binary<op::v1::Minimum>;
    t["aten::eq"] = promoted_binary<op::v1::Equal>;
    t["aten::ne"] = promoted_binary<op::v1::NotEqual>;
    t["aten::lt"] = promoted_binary<op::v1::Less>;
    t["aten::le"] = promoted_binary<op::v1::LessEqual>;
    t["aten::gt"] = promoted_binary<op::v1::Greater>;
    t["aten::ge"] = promoted_binary<op::v1::GreaterEqual>;
    t["aten::logical_and"] = promoted_binary<op::v1::LogicalAnd>;
    t["aten::logical_or"] = promoted_binary<op::v1::LogicalOr>;
    t["aten::logical_not"] = unary<op::v1::LogicalNot>;
    for (const char* name : {"aten::__and__", "aten::bitwise_and"})
        t[name] = promoted_binary<op::v13::BitwiseAnd>;
    for (const char* name : {"aten::__or__", "aten::bitwise_or"})
        t[name] = promoted_binary<op::v13::BitwiseOr>;
    t["aten::bitwise_not"] = unary<op::v13::BitwiseNot>;
    t["aten::neg"] = unary<op::v0::Negative>;
    t["aten::abs"] = unary<op::v0::Abs>;
    t["aten::exp"] = unary<op::v0::Exp>;
    t["aten::log"] = unary<op::v0::Log>;
    t["aten::sqrt"] = unary<op::v0::Sqrt>;
    t["aten::rsqrt"] = rsqrt;
    t["aten::sin"] = unary<op::v0::Sin>;
    t["aten::cos"] = unary<op::v0::Cos>;
    t["aten::erf"] = unary<op::v0::Erf>;
    t["aten::relu"] = unary<op::v0::Relu>;
    t["aten::sigmoid"] = unary<op::v0::Sigmoid>;
    t["aten::tanh"] = unary<op::v0::Tanh>;
    t["aten::silu"] = unary<op::v4::Swish>;
    t["aten::hardswish"] = unary<op::v4::HSwish>;
    t["aten::hardsigmoid"] = hardsigmoid;
    t["aten::gelu"] = gelu;
    // relu6 is a fixed Clamp to [0, 6]. hardtanh reads min_val and max_val from inputs 1 and 2,
    // defaulting to -1 and 1, and both must be constant.
    t["aten::relu6"] = [](const NodeContext& ctx) { return clamp_between(ctx, 0.0, 6.0); };
    t["aten::hardtanh"] = [](const NodeContext& ctx) {
        return clamp_between(ctx, ctx.const_double(1, -1.0), ctx.const_double(2, 1.0));
    };
    t["aten::clamp"] = clamp;
    t["aten::leaky_relu"] = leaky_relu;
    t["aten::elu"] = elu;
    t["aten::softplus"] = softplus;
    t["aten::where"] = where;
    t["aten::masked_fill"] = masked_fill;
}

}  // namespace qx::frontend::pytorch
