// Translators of element-wise operators beyond ops_math.cpp: trigonometric and hyperbolic
// functions, sign and classification, bitwise operators, the simpler activations built from
// other operations (Celu, Shrink, Softsign, ThresholdedRelu, Swish), and the operators that
// build a mask or a window from positions (Hardmax, Trilu, EyeLike, the window functions).
#include <numbers>

#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/abs.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/bitwise.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convert_like.hpp"
#include "quorvix/op/cos.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/elu.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/greater_eq.hpp"
#include "quorvix/op/is_finite.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/less_eq.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/sign.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/swish.hpp"
#include "quorvix/op/topk.hpp"
#include "quorvix/op/trigonometric.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

OutputVector is_inf(const NodeContext& ctx) {
    op::v10::IsInf::Attributes attributes;
    // Both attributes default to 1, so positive and negative infinity are detected unless a flag
    // is set to 0.
    attributes.detect_negative = ctx.get_int("detect_negative", 1) != 0;
    attributes.detect_positive = ctx.get_int("detect_positive", 1) != 0;
    return {std::make_shared<op::v10::IsInf>(ctx.input(0), attributes)};
}

OutputVector bit_shift(const NodeContext& ctx) {
    const auto direction = ctx.get_string("direction", "");
    // Any direction other than LEFT, including an unset one, has to be RIGHT, or the conversion
    // stops.
    if (direction == "LEFT")
        return binary<op::v15::BitwiseLeftShift>(ctx);
    FRONT_END_OP_CONVERSION_CHECK(direction == "RIGHT", ctx.where(), ": direction must be LEFT or RIGHT, not '",
                                  direction, "'");
    return binary<op::v15::BitwiseRightShift>(ctx);
}

// max(0, x) + min(0, alpha * (exp(x / alpha) - 1)): alpha * elu(x / alpha) where x < 0.
OutputVector celu(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const float alpha = ctx.get_float("alpha", 1.0f);
    // alpha is a divisor below, so 0 is rejected here.
    FRONT_END_OP_CONVERSION_CHECK(alpha != 0.0f, ctx.where(), ": alpha must not be 0");
    const auto scaled = std::make_shared<op::v1::Divide>(x, scalar_like(x, alpha));
    // For example, with alpha = 2 and x = -2, scaled is -1, Elu gives e^-1 - 1 ≈ -0.632, and
    // multiplying by 2 gives ≈ -1.264.
    const auto negative = std::make_shared<op::v1::Multiply>(std::make_shared<op::v0::Elu>(scaled, 1.0),
                                                             scalar_like(x, alpha));
    // The test is strict, so x = 0 takes the Elu branch, which gives 0 there as well.
    return {std::make_shared<op::v1::Select>(std::make_shared<op::v1::Greater>(x, scalar_like(x, 0.0)), x, negative)};
}

// x + bias below -lambd, x - bias above lambd, 0 between.
OutputVector shrink(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const float lambd = ctx.get_float("lambd", 0.5f), bias = ctx.get_float("bias", 0.0f);
    const auto below = std::make_shared<op::v1::Less>(x, scalar_like(x, -lambd));
    const auto above = std::make_shared<op::v1::Greater>(x, scalar_like(x, lambd));
    const auto raised = std::make_shared<op::v1::Add>(x, scalar_like(x, bias));
    const auto lowered = std::make_shared<op::v1::Subtract>(x, scalar_like(x, bias));
    // Both comparisons are strict, so x equal to ±lambd gives 0. For example, with lambd = 0.5 and
    // bias = 0.1: 0.7 gives 0.6, -0.7 gives -0.6, and 0.3 gives 0.
    const auto outer = std::make_shared<op::v1::Select>(above, lowered, scalar_like(x, 0.0));
    return {std::make_shared<op::v1::Select>(below, raised, outer)};
}

OutputVector softsign(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    // The denominator is at least 1, so the division never meets 0.
    const auto denominator = std::make_shared<op::v1::Add>(std::make_shared<op::v0::Abs>(x), scalar_like(x, 1.0));
    return {std::make_shared<op::v1::Divide>(x, denominator)};
}

OutputVector thresholded_relu(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    // Greater is strict, so an input equal to alpha becomes 0.
    const auto above = std::make_shared<op::v1::Greater>(x, scalar_like(x, ctx.get_float("alpha", 1.0f)));
    return {std::make_shared<op::v1::Select>(above, x, scalar_like(x, 0.0))};
}

OutputVector swish(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    // alpha becomes a scalar of x's type and is passed as the Swish op's second input.
    return {std::make_shared<op::v4::Swish>(x, scalar_like(x, ctx.get_float("alpha", 1.0f)))};
}

// 0, 1, ..., n - 1 (n an i64 scalar).
Output<Node> positions(const Output<Node>& n) {
    return std::make_shared<op::v4::Range>(i64_scalar(0), n, i64_scalar(1), element::i64);
}

// column - row over the last two axes of x: a [rows, columns] i64 matrix.
Output<Node> diagonal_offsets(const Output<Node>& x) {
    // The row positions are unsqueezed to [rows, 1] so the subtraction broadcasts to [rows,
    // columns]. For example, 2 rows and 3 columns give [[0, 1, 2], [-1, 0, 1]].
    const auto rows = std::make_shared<op::v0::Unsqueeze>(positions(dim_of(x, -2)), i64_const({1}));
    return std::make_shared<op::v1::Subtract>(positions(dim_of(x, -1)), rows);
}

// The diagonal offset k of Trilu and EyeLike as an i64 scalar.
Output<Node> offset_k(const NodeContext& ctx, bool from_input) {
    // EyeLike reads k from an attribute. Trilu reads it from input 1 and uses 0 when that input is
    // absent.
    if (!from_input)
        return i64_scalar(ctx.get_int("k", 0));
    if (!ctx.has_input(1))
        return i64_scalar(0);
    // The input k is converted to i64 and reshaped to a scalar, so it compares against the offset
    // matrix by broadcasting.
    const auto k = std::make_shared<op::v0::Convert>(ctx.input(1), element::i64);
    return std::make_shared<op::v1::Reshape>(k, i64_const({}), false);
}

OutputVector trilu(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_dynamic() || rank.get_length() >= 2, ctx.where(),
                                  ": the input must have a rank of at least 2, not ", rank.get_length());
    const auto offsets = diagonal_offsets(x);
    const auto k = offset_k(ctx, true);
    Output<Node> keep;
    // upper defaults to 1. For example, with k = 1, upper keeps entries where column - row ≥ 1,
    // strictly above the main diagonal, and lower keeps those where it is ≤ 1.
    if (ctx.get_int("upper", 1) != 0)
        keep = std::make_shared<op::v1::GreaterEqual>(offsets, k);
    else
        keep = std::make_shared<op::v1::LessEqual>(offsets, k);
    // Entries outside the kept band are set to 0 in x's type. Any leading batch axes broadcast
    // against the [rows, columns] mask.
    return {std::make_shared<op::v1::Select>(keep, x, scalar_like(x, 0.0))};
}

OutputVector eye_like(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_dynamic() || rank.get_length() == 2, ctx.where(),
                                  ": the input must have rank 2, not ", rank.get_length());
    // The mask is true only where column - row equals k: k = 0 is the main diagonal, and k = -1 is
    // the one below it.
    const auto ones = std::make_shared<op::v1::Equal>(diagonal_offsets(x), offset_k(ctx, false));
    // A dtype attribute picks the output type through element_type_of. Otherwise the output takes
    // x's type.
    if (ctx.has_attr("dtype"))
        return {std::make_shared<op::v0::Convert>(ones, element_type_of(static_cast<int>(ctx.get_int("dtype", 1))))};
    return {std::make_shared<op::v1::ConvertLike>(ones, x)};
}

// 1 at the first largest value of x along `axis`, 0 elsewhere.
Output<Node> hardmax_along(const NodeContext& ctx, const Output<Node>& x, int64_t axis) {
    const auto rank = x.get_partial_shape().rank();
    // A known rank is required because the reshape shape below has one entry per axis.
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": the input must have a known rank");
    const int64_t r = rank.get_length();
    FRONT_END_OP_CONVERSION_CHECK(axis >= -r && axis < r, ctx.where(), ": axis ", axis, " is out of range for rank ", r);
    if (axis < 0)
        axis += r;
    // TopK with k = 1 along the axis. Output 1 holds the index of the largest value as i64, with
    // the axis kept at length 1.
    const auto top = std::make_shared<op::v11::TopK>(x, i64_scalar(1), axis, op::TopKMode::MAX,
                                                     op::TopKSortType::NONE, element::i64, true);
    // Positions along the axis, shaped to broadcast against the index of the top value.
    std::vector<int64_t> shape(static_cast<size_t>(r), 1);
    // For example, with r = 3 and axis = 1, the shape is [1, -1, 1]. The positions [1, L, 1] then
    // compare against indices [d0, 1, d2] and broadcast to [d0, L, d2].
    shape[static_cast<size_t>(axis)] = -1;
    const auto along = std::make_shared<op::v1::Reshape>(positions(dim_of(x, axis)), i64_const(shape), false);
    const auto ones = std::make_shared<op::v1::Equal>(along, top->output(1));
    return std::make_shared<op::v1::ConvertLike>(ones, x);
}

// Before operator set 13 the input is seen as a matrix [d0 * ... * d(axis-1), d(axis) * ...] and
// the row is the axis.
OutputVector hardmax_v1(const NodeContext& ctx) {
    const auto& input = ctx.input(0);
    // flatten gives a 2-D matrix, so hardmax runs along its axis 1. ShapeOf then restores the
    // input's original shape.
    const auto result = hardmax_along(ctx, flatten(input, ctx.get_int("axis", 1)), 1);
    return {std::make_shared<op::v1::Reshape>(result, std::make_shared<op::v3::ShapeOf>(input), false)};
}

// From operator set 13 hardmax works along one axis, by default the last.
OutputVector hardmax_v13(const NodeContext& ctx) { return {hardmax_along(ctx, ctx.input(0), ctx.get_int("axis", -1))}; }

// A window of `size` values a0 - a1 cos(2 pi n / N) + a2 cos(4 pi n / N), N = size when periodic,
// size - 1 otherwise; computed in f64, given in output_datatype (f32 by default).
template <int Kind>
OutputVector window(const NodeContext& ctx) {
    constexpr double hamming = 25.0 / 46.0;
    // The rows are Hann, Hamming and Blackman, indexed by Kind in the same order as the
    // registrations below.
    constexpr double coefficients[3][3] = {{0.5, 0.5, 0.0}, {hamming, 1.0 - hamming, 0.0}, {0.42, 0.5, 0.08}};
    const auto& a = coefficients[Kind];
    const auto f64_scalar = [](double value) {
        return std::make_shared<op::v0::Constant>(element::f64, Shape{}, std::vector<double>{value});
    };
    // The size input is reshaped to a scalar, because Range needs scalar bounds, and converted to
    // f64 so that every step is computed in f64.
    const auto size = std::make_shared<op::v0::Convert>(
        std::make_shared<op::v1::Reshape>(ctx.input(0), i64_const({}), false), element::f64);
    const auto n = std::make_shared<op::v4::Range>(f64_scalar(0), size, f64_scalar(1), element::f64);
    // For example, a periodic Hann window of size 4 has angles 0, π/2, π, 3π/2 and values 0, 0.5,
    // 1, 0.5.
    const Output<Node> period =
        ctx.get_int("periodic", 1) != 0 ? Output<Node>(size) : std::make_shared<op::v1::Subtract>(size, f64_scalar(1));
    const auto angle = std::make_shared<op::v1::Multiply>(
        n, std::make_shared<op::v1::Divide>(f64_scalar(2 * std::numbers::pi), period));
    Output<Node> result = std::make_shared<op::v1::Subtract>(
        f64_scalar(a[0]), std::make_shared<op::v1::Multiply>(f64_scalar(a[1]), std::make_shared<op::v0::Cos>(angle)));
    // Only Blackman has a nonzero third coefficient, so Hann and Hamming skip the second cosine
    // term.
    if (a[2] != 0.0) {
        const auto twice = std::make_shared<op::v1::Multiply>(angle, f64_scalar(2));
        result = std::make_shared<op::v1::Add>(
            result, std::make_shared<op::v1::Multiply>(f64_scalar(a[2]), std::make_shared<op::v0::Cos>(twice)));
    }
    // The f64 result is converted once, at the end, into the requested type.
    const auto type = element_type_of(static_cast<int>(ctx.get_int("output_datatype", 1)));
    return {std::make_shared<op::v0::Convert>(result, type)};
}

}  // namespace

void add_elementwise_translators(TranslatorTable& table) {
    table.add("Tan", 1, unary<op::v0::Tan>);
    table.add("Asin", 1, unary<op::v0::Asin>);
    table.add("Acos", 1, unary<op::v0::Acos>);
    table.add("Atan", 1, unary<op::v0::Atan>);
    table.add("Sinh", 1, unary<op::v0::Sinh>);
    table.add("Cosh", 1, unary<op::v0::Cosh>);
    table.add("Asinh", 1, unary<op::v3::Asinh>);
    table.add("Acosh", 1, unary<op::v3::Acosh>);
    table.add("Atanh", 1, unary<op::v3::Atanh>);
    table.add("Sign", 1, unary<op::v0::Sign>);
    table.add("IsNaN", 1, unary<op::v10::IsNaN>);
    table.add("IsInf", 1, is_inf);
    table.add("BitShift", 1, bit_shift);
    table.add("BitwiseAnd", 1, binary<op::v13::BitwiseAnd>);
    table.add("BitwiseOr", 1, binary<op::v13::BitwiseOr>);
    table.add("BitwiseXor", 1, binary<op::v13::BitwiseXor>);
    table.add("BitwiseNot", 1, unary<op::v13::BitwiseNot>);
    table.add("Celu", 1, celu);
    table.add("Shrink", 1, shrink);
    table.add("Softsign", 1, softsign);
    table.add("ThresholdedRelu", 1, thresholded_relu);
    table.add("Swish", 1, swish);
    table.add("Trilu", 1, trilu);
    table.add("EyeLike", 1, eye_like);
    table.add("Hardmax", 1, hardmax_v1);
    table.add("Hardmax", 13, hardmax_v13);
    table.add("HannWindow", 1, window<0>);
    table.add("HammingWindow", 1, window<1>);
    table.add("BlackmanWindow", 1, window<2>);
}

}  // namespace qx::onnx_fe
