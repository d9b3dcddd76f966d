// Translators of arithmetic, comparisons, activations, casts and selection. TensorFlow's operands
// share one element type and broadcast as numpy does, as the core's binary operations do.
#include "quorvix/op/abs.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/ceiling.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/cos.hpp"
#include "quorvix/op/convert.hpp"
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
#include "quorvix/op/round.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/sign.hpp"
#include "quorvix/op/sin.hpp"
#include "quorvix/op/softplus.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/squared_difference.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/tanh.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {
namespace {

// Hands the inputs back unchanged, one output per input, so IdentityN with three inputs gives
// three outputs.
OutputVector pass_through(const Context& ctx) { return ctx.inputs(); }

OutputVector rsqrt(const Context& ctx) {
    const auto x = ctx.input(0);
    // 1 / sqrt(x): x = 4 gives 0.5.
    return {std::make_shared<op::v1::Divide>(scalar_like(x, 1), std::make_shared<op::v0::Sqrt>(x))};
}

OutputVector reciprocal(const Context& ctx) {
    const auto x = ctx.input(0);
    // 1 / x: x = 4 gives 0.25.
    return {std::make_shared<op::v1::Divide>(scalar_like(x, 1), x)};
}

OutputVector erfc(const Context& ctx) {
    const auto x = ctx.input(0);
    // erfc(x) = 1 - erf(x), so x = 0 gives 1.
    return {std::make_shared<op::v1::Subtract>(scalar_like(x, 1), std::make_shared<op::v0::Erf>(x))};
}

OutputVector log1p(const Context& ctx) {
    const auto x = ctx.input(0);
    // log(x + 1), so x = 0 gives 0.
    return {std::make_shared<op::v0::Log>(std::make_shared<op::v1::Add>(x, scalar_like(x, 1)))};
}

OutputVector square(const Context& ctx) {
    const auto x = ctx.input(0);
    // Multiplies x by itself: -3 gives 9.
    return {std::make_shared<op::v1::Multiply>(x, x)};
}

// Clamps into [0, 6]: -2 gives 0, 8 gives 6, and 3 stays 3.
OutputVector relu6(const Context& ctx) { return {std::make_shared<op::v0::Clamp>(ctx.input(0), 0.0, 6.0)}; }

OutputVector leaky_relu(const Context& ctx) {
    const auto x = ctx.input(0);
    // The slope applied to non-positive values is alpha, with 0.2 as the default.
    const auto slope = scalar_like(x, ctx.get_attribute<double>("alpha", 0.2));
    const auto positive = std::make_shared<op::v1::Greater>(x, scalar_like(x, 0));
    // Positive x passes through and the rest is scaled: with alpha 0.2, -5 gives -1 and 0 gives 0.
    return {std::make_shared<op::v1::Select>(positive, x, std::make_shared<op::v1::Multiply>(x, slope))};
}

OutputVector selu(const Context& ctx) {
    const auto x = ctx.input(0);
    constexpr double alpha = 1.6732632423543772848170429916717;
    constexpr double scale = 1.0507009873554804934193349852946;
    // SELU as scale * elu(x, alpha): positive x is only multiplied by scale, and very negative x
    // tends toward -scale * alpha.
    return {std::make_shared<op::v1::Multiply>(std::make_shared<op::v0::Elu>(x, alpha), scalar_like(x, scale))};
}

OutputVector gelu(const Context& ctx) {
    // approximate true selects the tanh form of GELU; otherwise the erf form is used.
    const auto mode = ctx.get_attribute<bool>("approximate", false) ? op::GeluApproximationMode::TANH
                                                                      : op::GeluApproximationMode::ERF;
    return {std::make_shared<op::v7::Gelu>(ctx.input(0), mode)};
}

OutputVector cast(const Context& ctx) {
    // The element type to convert to comes from the DstT attribute.
    return {as_type(ctx.input(0), ctx.get_attribute<element::Type>("DstT"))};
}

OutputVector select(const Context& ctx) {
    // Input 0 is the condition that picks between inputs 1 and 2, element by element.
    return {std::make_shared<op::v1::Select>(ctx.input(0), ctx.input(1), ctx.input(2))};
}

OutputVector floor_div(const Context& ctx) {
    // Differs from truncating_div only in the third Divide argument, which is true here; the core
    // Divide's handling of that flag decides how integer quotients round.
    return {std::make_shared<op::v1::Divide>(ctx.input(0), ctx.input(1), true)};
}

OutputVector truncating_div(const Context& ctx) {
    return {std::make_shared<op::v1::Divide>(ctx.input(0), ctx.input(1), false)};
}

OutputVector add_n(const Context& ctx) {
    // Folds left: inputs a, b and c give (a + b) + c. A single input comes back as it is, and no
    // inputs fails in input(0).
    Output<Node> sum = ctx.input(0);
    for (size_t i = 1; i < ctx.get_input_size(); ++i)
        sum = std::make_shared<op::v1::Add>(sum, ctx.input(i));
    return {sum};
}

OutputVector round_half_to_even(const Context& ctx) {
    // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -0.5 gives -0.
    return {std::make_shared<op::v5::Round>(ctx.input(0), op::v5::Round::RoundMode::HALF_TO_EVEN)};
}

}  // namespace

void add_elementwise(Translators& t) {
    // Each of these converts as the identity of its inputs; any check the operation would make is
    // not reproduced in the graph.
    for (const char* name : {"Identity", "IdentityN", "StopGradient", "PreventGradient", "Snapshot", "NoOp",
                             "EnsureShape", "CheckNumerics"})
        t[name] = pass_through;
    t["Add"] = binary<op::v1::Add>;
    t["AddV2"] = binary<op::v1::Add>;
    t["AddN"] = add_n;
    t["Sub"] = binary<op::v1::Subtract>;
    t["Mul"] = binary<op::v1::Multiply>;
    // RealDiv and Div share one translator: a Divide with false as its third argument.
    t["RealDiv"] = truncating_div;
    t["Div"] = truncating_div;
    t["FloorDiv"] = floor_div;
    t["FloorMod"] = binary<op::v1::FloorMod>;
    t["Maximum"] = binary<op::v1::Maximum>;
    t["Minimum"] = binary<op::v1::Minimum>;
    t["Pow"] = binary<op::v1::Power>;
    t["SquaredDifference"] = binary<op::v0::SquaredDifference>;
    t["Equal"] = binary<op::v1::Equal>;
    t["NotEqual"] = binary<op::v1::NotEqual>;
    t["Less"] = binary<op::v1::Less>;
    t["LessEqual"] = binary<op::v1::LessEqual>;
    t["Greater"] = binary<op::v1::Greater>;
    t["GreaterEqual"] = binary<op::v1::GreaterEqual>;
    t["LogicalAnd"] = binary<op::v1::LogicalAnd>;
    t["LogicalOr"] = binary<op::v1::LogicalOr>;
    t["LogicalNot"] = unary<op::v1::LogicalNot>;
    t["Abs"] = unary<op::v0::Abs>;
    t["Neg"] = unary<op::v0::Negative>;
    t["Sign"] = unary<op::v0::Sign>;
    t["Exp"] = unary<op::v0::Exp>;
    t["Log"] = unary<op::v0::Log>;
    t["Sqrt"] = unary<op::v0::Sqrt>;
    t["Rsqrt"] = rsqrt;
    t["Reciprocal"] = reciprocal;
    t["Inv"] = reciprocal;
    t["Square"] = square;
    t["Floor"] = unary<op::v0::Floor>;
    t["Ceil"] = unary<op::v0::Ceiling>;
    // Round maps to half-to-even rounding, not to rounding half away from zero.
    t["Round"] = round_half_to_even;
    t["Erf"] = unary<op::v0::Erf>;
    t["Erfc"] = erfc;
    t["Log1p"] = log1p;
    t["Sin"] = unary<op::v0::Sin>;
    t["Cos"] = unary<op::v0::Cos>;
    t["Relu"] = unary<op::v0::Relu>;
    t["Relu6"] = relu6;
    t["LeakyRelu"] = leaky_relu;
    // Elu takes no attribute here; its alpha is fixed at 1.0.
    t["Elu"] = [](const Context& ctx) { return OutputVector{std::make_shared<op::v0::Elu>(ctx.input(0), 1.0)}; };
    t["Selu"] = selu;
    t["Gelu"] = gelu;
    t["Sigmoid"] = unary<op::v0::Sigmoid>;
    t["Tanh"] = unary<op::v0::Tanh>;
    t["Softplus"] = unary<op::v4::SoftPlus>;
    t["Cast"] = cast;
    t["Select"] = select;
    t["SelectV2"] = select;
}

}  // namespace qx::frontend::tensorflow
