// Translators of rounding, of Cast and CastLike (with the narrow types' saturation and rounding)
// and of the quantization operators: QuantizeLinear, DequantizeLinear, DynamicQuantizeLinear,
// MatMulInteger, ConvInteger, QLinearMatMul and QLinearConv.
//
// Each becomes existing operations. Quantizing and dequantizing are written in the quantized form
// declared in quorvix/op/util/quantization.hpp, which the CPU device's int8 steps read. Integer products run on the floating-point matrix and convolution kernels, exactly: in f32
// where no partial sum can reach 2^24 (at most 258 products of 8-bit values), else in f64, whose
// 53-bit mantissa holds every sum of 8-bit products a model can have. QLinearConv and QLinearMatMul
// of u8 data by constant s8 weights are written instead as their float operation between
// dequantizing and quantizing, the chain the CPU device runs as one int8 step.
#include <cmath>
#include <limits>

#include "ops_helpers.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/abs.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convert_like.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/logical_and.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_min.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/round.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/util/quantization.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

Output<Node> f32_scalar(float value) {
    return std::make_shared<op::v0::Constant>(element::f32, Shape{}, std::vector<float>{value});
}

// The range of values of a quantized type, ±largest for the narrow floats.
std::pair<double, double> range_of(const element::Type& type) {
    const auto range = op::quantization::type_range(type);
    if (!range)
        FRONT_END_THROW("The element type ", type, " is not a quantized type");
    return *range;
}

// A blocked scale or zero point with each value repeated `block` times along `axis`, cut to x's
// length there. One too short for x fails to broadcast (at run time when x's length is unknown).
Output<Node> repeat_blocks(const NodeContext& ctx, const Output<Node>& param, const Output<Node>& x, int64_t axis,
                           int64_t block) {
    const auto& shape = param.get_partial_shape();
    const auto& x_shape = x.get_partial_shape();
    FRONT_END_OP_CONVERSION_CHECK(shape.is_static() && shape.size() == x_shape.size(), ctx.where(),
                                  ": a blocked scale needs a static shape of the input's rank");
    const auto dims = shape.to_shape();
    const auto length = x_shape[axis];
    const bool covers = length.is_dynamic() || (length.get_length() + block - 1) / block == int64_t(dims[axis]);
    FRONT_END_OP_CONVERSION_CHECK(covers, ctx.where(), ": ", dims[axis], " blocks of ", block, " do not cover ", length,
                                  " elements");
    std::vector<int64_t> spread(dims.size() + 1, 1), merged(dims.begin(), dims.end());
    spread[axis + 1] = block;
    merged[axis] *= block;
    const auto expanded = std::make_shared<op::v3::Broadcast>(
        std::make_shared<op::v0::Unsqueeze>(param, i64_const({axis + 1})), i64_const(spread),
        op::BroadcastType::BIDIRECTIONAL);
    const auto repeated = std::make_shared<op::v1::Reshape>(expanded, i64_const(merged), false);
    const auto stop = std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x), i64_const({axis}),
                                                       i64_scalar(0));
    return std::make_shared<op::v8::Slice>(repeated, i64_const({0}), stop, i64_const({1}), i64_const({axis}));
}

// A scale or zero point shaped to broadcast over x: one value for all (a scalar or a single
// element), one per index of `axis` (1-D), or one per block of `block` indices along `axis`
// (x's rank).
Output<Node> along_axis(const NodeContext& ctx, const Output<Node>& param, const Output<Node>& x, int64_t axis,
                        int64_t block) {
    const auto& shape = param.get_partial_shape();
    if (block <= 0 && is_one_value(param))
        return std::make_shared<op::v1::Reshape>(param, i64_const({}), false);
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": a scale per axis needs the input's rank");
    const int64_t r = rank.get_length();
    if (axis < 0)
        axis += r;
    FRONT_END_OP_CONVERSION_CHECK(axis >= 0 && axis < r, ctx.where(), ": axis ", ctx.get_int("axis", 1),
                                  " is out of range for rank ", r);
    if (block > 0)
        return repeat_blocks(ctx, param, x, axis, block);
    FRONT_END_OP_CONVERSION_CHECK(shape.rank().compatible(1), ctx.where(),
                                  ": a scale per axis must be 1-D unless block_size is given");
    const auto length = x.get_partial_shape()[axis];
    FRONT_END_OP_CONVERSION_CHECK(shape.rank().is_dynamic() || shape[0].compatible(length), ctx.where(), ": ",
                                  shape[0], " scales or zero points for ", length, " indices of axis ", axis);
    std::vector<int64_t> target{-1};
    target.resize(static_cast<size_t>(r - axis), 1);
    return std::make_shared<op::v1::Reshape>(param, i64_const(target), false);
}

// A zero point with as many values as its scale.
void check_zero_point(const NodeContext& ctx, const Output<Node>& scale, const Output<Node>& zero_point) {
    const auto &s = scale.get_partial_shape(), &z = zero_point.get_partial_shape();
    const bool same_size = s.is_dynamic() || z.is_dynamic() || shape_size(s.to_shape()) == shape_size(z.to_shape());
    FRONT_END_OP_CONVERSION_CHECK(same_size, ctx.where(), ": a zero point of shape ", z, " for a scale of shape ", s);
}

// x / scale quantized to `type`, divided in their common type as numpy would: f64 for integer x,
// f32 for two different real types.
Output<Node> quantize(const Output<Node>& x, const Output<Node>& scale, const Output<Node>& zero_point,
                      const element::Type& type, bool saturate, const element::Type& precision) {
    element::Type common = precision;
    if (common == element::dynamic && x.get_element_type().is_integral_number())
        common = element::f64;
    else if (common == element::dynamic)
        common = x.get_element_type() == scale.get_element_type() ? x.get_element_type() : element::f32;
    if (type.is_integral_number() || saturate)
        range_of(type);  // a type without a range is the model's fault, reported here
    return op::quantization::make_quantize(as_type(x, common), as_type(scale, common), zero_point, type, saturate);
}

OutputVector round(const NodeContext& ctx) {
    return {std::make_shared<op::v5::Round>(ctx.input(0), op::v5::Round::RoundMode::HALF_TO_EVEN)};
}

// The type a node names by an attribute holding an ONNX type code, or `fallback` when it is 0.
element::Type type_attr(const NodeContext& ctx, const std::string& name, const element::Type& fallback) {
    const int64_t code = ctx.get_int(name, 0);
    return code == 0 ? fallback : element_type_of(static_cast<int>(code));
}

OutputVector quantize_linear(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const int64_t axis = ctx.get_int("axis", 1), block = ctx.get_int("block_size", 0);
    Output<Node> zero_point;
    element::Type type = type_attr(ctx, "output_dtype", element::u8);
    if (ctx.has_input(2)) {
        check_zero_point(ctx, ctx.input(1), ctx.input(2));
        zero_point = along_axis(ctx, ctx.input(2), x, axis, block);
        FRONT_END_OP_CONVERSION_CHECK(ctx.get_int("output_dtype", 0) == 0 || type == zero_point.get_element_type(),
                                      ctx.where(), ": output_dtype differs from the zero point's type");
        type = zero_point.get_element_type();
    }
    const auto scale = along_axis(ctx, ctx.input(1), x, axis, block);
    return {quantize(x, scale, zero_point, type, ctx.get_int("saturate", 1) != 0,
                     type_attr(ctx, "precision", element::dynamic))};
}

}  // namespace

Output<Node> dequantize_by(const NodeContext& ctx, const Output<Node>& x, const Output<Node>& scale_input,
                           const Output<Node>& zero_point_input, int64_t axis, int64_t block) {
    const auto scale = along_axis(ctx, scale_input, x, axis, block);
    Output<Node> zero_point;
    // The narrow floats have no zero point but 0.
    if (zero_point_input.get_node() && x.get_element_type().is_integral_number()) {
        check_zero_point(ctx, scale_input, zero_point_input);
        zero_point = along_axis(ctx, zero_point_input, x, axis, block);
    }
    return op::quantization::make_dequantize(x, scale, zero_point);
}

Output<Node> quantize_by(const NodeContext& ctx, const Output<Node>& v, const Output<Node>& scale,
                         const Output<Node>& zero_point, const element::Type& type) {
    FRONT_END_OP_CONVERSION_CHECK(is_one_value(scale), ctx.where(), ": the result's scale must be one value, not of shape ",
                                  scale.get_partial_shape());
    Output<Node> zero;
    if (zero_point.get_node()) {
        check_zero_point(ctx, scale, zero_point);
        zero = along_axis(ctx, zero_point, v, 0, 0);
    }
    return quantize(v, along_axis(ctx, scale, v, 0, 0), zero, type, true, element::dynamic);
}

namespace {

OutputVector dequantize_linear(const NodeContext& ctx) {
    const auto y = dequantize_by(ctx, ctx.input(0), ctx.input(1), optional_input(ctx, 2), ctx.get_int("axis", 1),
                                 ctx.get_int("block_size", 0));
    return {as_type(y, type_attr(ctx, "output_dtype", ctx.input(1).get_element_type()))};
}

// u8 quantization over [min(x, 0), max(x, 0)]: scale = range / 255, zero point = round(-min / scale).
// An all-zero x, whose range is empty, gets scale 1 (not a 0 that later divisions would meet), so
// it quantizes to 0 with zero point 0.
OutputVector dynamic_quantize_linear(const NodeContext& ctx) {
    const auto x = as_type(ctx.input(0), element::f32);
    const auto zero = f32_scalar(0);
    const auto flat = std::make_shared<op::v1::Reshape>(x, i64_const({-1}), false);
    const auto axis = i64_const({0});
    const auto low = std::make_shared<op::v1::Minimum>(std::make_shared<op::v1::ReduceMin>(flat, axis, false), zero);
    const auto high = std::make_shared<op::v1::Maximum>(std::make_shared<op::v1::ReduceMax>(flat, axis, false), zero);
    const auto range = std::make_shared<op::v1::Divide>(std::make_shared<op::v1::Subtract>(high, low), f32_scalar(255));
    const auto empty = std::make_shared<op::v1::Equal>(range, zero);
    const auto scale = std::make_shared<op::v1::Select>(empty, f32_scalar(1), range);
    const auto zero_point = op::quantization::make_quantize(std::make_shared<op::v0::Negative>(low), scale, {},
                                                            element::u8);
    const auto y = op::quantization::make_quantize(x, scale, zero_point, element::u8);
    return {y, scale, zero_point};
}

// x - zero point in `type`; a 1-D zero point of a matrix's rows ([M] against [..., M, K]) is
// shaped [M, 1].
Output<Node> centred(const NodeContext& ctx, size_t x_index, size_t zp_index, const element::Type& type, bool rows) {
    const auto x = as_type(ctx.input(x_index), type);
    if (!ctx.has_input(zp_index))
        return x;
    Output<Node> zero_point = as_type(ctx.input(zp_index), type);
    const auto& shape = zero_point.get_partial_shape();
    if (rows && shape.rank().is_static() && shape.rank().get_length() == 1 && !shape[0].compatible(1))
        zero_point = std::make_shared<op::v0::Unsqueeze>(zero_point, i64_const({1}));
    return std::make_shared<op::v1::Subtract>(x, zero_point);
}

// A per-output-channel zero point or scale [M] of a convolution, as [M, 1, ...] over `spatial` axes.
Output<Node> per_channel(const Output<Node>& value, size_t spatial) {
    const auto& shape = value.get_partial_shape();
    if (shape.rank().is_static() && shape.rank().get_length() == 1 && !shape[0].compatible(1)) {
        std::vector<int64_t> target{-1};
        target.resize(spatial + 1, 1);
        return std::make_shared<op::v1::Reshape>(value, i64_const(target), false);
    }
    return value;
}

// The type that sums `depth` products of 8-bit values less their zero points (each product at
// most 255 * 255) exactly: f32 while every partial sum stays below 2^24, else f64.
element::Type exact_sum_type(const Dimension& depth) {
    const int64_t f32_exact = int64_t{1} << 24;
    return depth.is_static() && depth.get_length() * 255 * 255 < f32_exact ? element::f32 : element::f64;
}

// The product of the 8-bit matrices at `a` and `b` less their zero points, exact in f32 or f64.
Output<Node> integer_matmul(const NodeContext& ctx, size_t a, size_t a_zp, size_t b, size_t b_zp) {
    const auto& a_shape = ctx.input(a).get_partial_shape();
    const auto depth = a_shape.rank().is_static() && a_shape.size() > 0 ? a_shape[a_shape.size() - 1] : Dimension();
    const auto type = exact_sum_type(depth);
    return std::make_shared<op::v0::MatMul>(centred(ctx, a, a_zp, type, true), centred(ctx, b, b_zp, type, false));
}

OutputVector matmul_integer(const NodeContext& ctx) { return {as_type(integer_matmul(ctx, 0, 2, 1, 3), element::i32)}; }

// The convolution of the integer data at `x` by the weights at `w` less their zero points, exact
// in f32 or f64; the weight zero point may be one per output channel.
Output<Node> integer_conv(const NodeContext& ctx, size_t x, size_t x_zp, size_t w, size_t w_zp) {
    const auto& shape = ctx.input(w).get_partial_shape();
    FRONT_END_OP_CONVERSION_CHECK(shape.rank().is_static() && shape.size() >= 3, ctx.where(),
                                  ": the weights need a known rank of at least 3");
    // Each output sums input channels of a group times the window.
    Dimension depth = 1;
    for (size_t i = 1; i < shape.size(); ++i)
        depth *= shape[i];
    const auto type = exact_sum_type(depth);
    const size_t spatial = shape.size() - 2;
    Output<Node> weights = as_type(ctx.input(w), type);
    if (ctx.has_input(w_zp))
        weights = std::make_shared<op::v1::Subtract>(weights, per_channel(as_type(ctx.input(w_zp), type), spatial + 1));
    return convolve(ctx, centred(ctx, x, x_zp, type, false), weights);
}

OutputVector conv_integer(const NodeContext& ctx) {
    return {as_type(integer_conv(ctx, 0, 2, 1, 3), element::i32)};
}

// The integer result `product` requantized: product * (x_scale * w_scale / y_scale), the factor
// in f32 and the product in f64, quantized to the type of the output zero point.
Output<Node> requantize(const NodeContext& ctx, const Output<Node>& product, const Output<Node>& scale_factor,
                        size_t y_scale, size_t y_zp) {
    const auto factor = std::make_shared<op::v1::Divide>(as_type(scale_factor, element::f32),
                                                         as_type(ctx.input(y_scale), element::f32));
    const auto q = std::make_shared<op::v1::Multiply>(as_type(product, element::f64), as_type(factor, element::f64));
    const auto type = ctx.input(y_zp).get_element_type();
    range_of(type);  // a type without a range is the model's fault, reported here
    return op::quantization::quantize_quotient(q, ctx.input(y_zp), type);
}

// Whether a quantized product of the data at 0 by the weights at 3 (each followed by its scale and
// zero point) is written as its float operation on the dequantized operands, quantized again:
// for u8 data of one scale and zero point by constant s8 weights of rank `rank`, the operands of
// the CPU device's int8 steps, which run that chain as one step. Others keep the exact integer
// sums, which a float operation could round differently.
bool int8_operands(const NodeContext& ctx, size_t rank) {
    const auto& w = ctx.input(3);
    return ctx.input(0).get_element_type() == element::u8 && w.get_element_type() == element::i8 &&
           w.get_partial_shape().rank() == Dimension(int64_t(rank)) && util::get_constant_from_source(w) &&
           is_one_value(ctx.input(1)) && is_one_value(ctx.input(2));
}

// The checks both forms of a quantized product share: zero points as many as their scales.
void check_zero_points(const NodeContext& ctx) {
    for (const size_t scale : {1, 4, 6})
        if (ctx.has_input(scale + 1))
            check_zero_point(ctx, ctx.input(scale), ctx.input(scale + 1));
}

// The float operation `op_type` of the dequantized data at 0 and weights at 3 (scales per index of
// `w_axis`), with the i32 bias at 8 in units of x scale x weight scale, quantized by the scale and
// zero point at 6 and 7.
OutputVector dequantized_product(const NodeContext& ctx, const std::string& op_type, int64_t w_axis) {
    OutputVector operands{dequantize_by(ctx, ctx.input(0), ctx.input(1), ctx.input(2), 1),
                          dequantize_by(ctx, ctx.input(3), ctx.input(4), optional_input(ctx, 5), w_axis)};
    if (ctx.has_input(8)) {
        const auto unit = std::make_shared<op::v1::Multiply>(ctx.input(1), ctx.input(4));
        operands.push_back(dequantize_by(ctx, ctx.input(8), unit, {}, 0));
    }
    const auto y = float_operation(ctx, op_type, operands).at(0);
    return {quantize_by(ctx, y, ctx.input(6), ctx.input(7), ctx.input(7).get_element_type())};
}

OutputVector qlinear_matmul(const NodeContext& ctx) {
    check_zero_points(ctx);
    if (int8_operands(ctx, 2))
        return dequantized_product(ctx, "MatMul", -1);
    const auto product = integer_matmul(ctx, 0, 2, 3, 5);
    const auto scales = std::make_shared<op::v1::Multiply>(as_type(ctx.input(1), element::f32),
                                                           as_type(ctx.input(4), element::f32));
    return {requantize(ctx, product, scales, 6, 7)};
}

// Inputs x, x_scale, x_zero_point, w, w_scale, w_zero_point, y_scale, y_zero_point and an i32
// bias per output channel added to the accumulator.
OutputVector qlinear_conv(const NodeContext& ctx) {
    check_zero_points(ctx);
    if (int8_operands(ctx, 4))
        return dequantized_product(ctx, "Conv", 0);
    // The bias may be any i32, so it joins the sum in f64.
    Output<Node> product = as_type(integer_conv(ctx, 0, 2, 3, 5), element::f64);
    const size_t spatial = static_cast<size_t>(product.get_partial_shape().rank().get_length()) - 2;
    if (ctx.has_input(8))
        product = std::make_shared<op::v1::Add>(product, per_channel(as_type(ctx.input(8), element::f64), spatial));
    const auto scales = std::make_shared<op::v1::Multiply>(as_type(ctx.input(1), element::f32),
                                                           per_channel(as_type(ctx.input(4), element::f32), spatial));
    return {requantize(ctx, product, scales, 6, 7)};
}

// |x| to an f8e8m0 power of two: "up" takes the next power of two unless |x| is one, "down" the
// one below, "nearest" rounds 1.5 times a power of two up. Zero gives the smallest code, 2^-127;
// with saturate, finite values past 2^127 give 2^127; infinities and NaN give NaN.
Output<Node> to_e8m0(const Output<Node>& x, bool saturate, const std::string& mode) {
    const double smallest = std::ldexp(1.0, -127), largest = std::ldexp(1.0, 127);
    const auto a = std::make_shared<op::v0::Abs>(as_type(x, element::f32));
    Output<Node> t = std::make_shared<op::v0::Clamp>(a, smallest, saturate ? largest : INFINITY);
    if (saturate)
        t = std::make_shared<op::v1::Select>(std::make_shared<op::v1::Equal>(a, f32_scalar(INFINITY)), a, t);
    const auto nearest = as_type(std::make_shared<op::v0::Convert>(t, element::f8e8m0), element::f32);
    Output<Node> result = nearest;
    if (mode == "up")
        result = std::make_shared<op::v1::Select>(std::make_shared<op::v1::Less>(nearest, t),
                                                  std::make_shared<op::v1::Multiply>(nearest, f32_scalar(2)), nearest);
    else if (mode == "down")
        result = std::make_shared<op::v1::Select>(std::make_shared<op::v1::Greater>(nearest, t),
                                                  std::make_shared<op::v1::Multiply>(nearest, f32_scalar(0.5f)),
                                                  nearest);
    return std::make_shared<op::v0::Convert>(result, element::f8e8m0);
}

// x converted to `type` as Cast does where it differs from Convert: numbers saturate to the
// largest 8-bit float unless saturate=0 and reach f8e8m0 through its rounding mode; real values
// outside the range of a 4-bit integer become 0.
Output<Node> cast_to(const NodeContext& ctx, const Output<Node>& x, const element::Type& type) {
    const auto& from = x.get_element_type();
    if (from == type || !(from.is_real() || from.is_integral_number()))
        return std::make_shared<op::v0::Convert>(x, type);
    const bool saturate = ctx.get_int("saturate", 1) != 0;
    if (type == element::f8e8m0) {
        const auto mode = ctx.get_string("round_mode", "up");
        FRONT_END_OP_CONVERSION_CHECK(mode == "up" || mode == "down" || mode == "nearest", ctx.where(),
                                      ": round_mode '", mode, "' is not one of up, down, nearest");
        return to_e8m0(x, saturate, mode);
    }
    if ((type == element::f8e4m3 || type == element::f8e5m2) && saturate) {
        const auto [low, high] = range_of(type);
        return std::make_shared<op::v0::Convert>(std::make_shared<op::v0::Clamp>(x, low, high), type);
    }
    if ((type == element::i4 || type == element::u4) && from.is_real()) {
        const auto [low, high] = range_of(type);
        // Conversion truncates toward zero: (low - 1, high + 1) lands inside.
        const auto inside = std::make_shared<op::v1::LogicalAnd>(
            std::make_shared<op::v1::Greater>(x, scalar_like(x, low - 1)),
            std::make_shared<op::v1::Less>(x, scalar_like(x, high + 1)));
        return std::make_shared<op::v0::Convert>(std::make_shared<op::v1::Select>(inside, x, scalar_like(x, 0)), type);
    }
    return std::make_shared<op::v0::Convert>(x, type);
}

OutputVector cast(const NodeContext& ctx) {
    return {cast_to(ctx, ctx.input(0), element_type_of(static_cast<int>(ctx.get_int("to", 1))))};
}

OutputVector cast_like(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto type = ctx.input(1).get_element_type();
    const auto cast = cast_to(ctx, x, type);
    // The plain conversion stays the operation that converts like another tensor.
    if (const auto plain = as_type_ptr<op::v0::Convert>(cast.get_node_shared_ptr());
        plain && plain->input_value(0) == x)
        return {std::make_shared<op::v1::ConvertLike>(x, ctx.input(1))};
    return {cast};
}

}  // namespace

void add_quant_translators(TranslatorTable& table) {
    table.add("Round", 1, round);
    table.add("Cast", 1, cast);
    table.add("CastLike", 1, cast_like);
    table.add("QuantizeLinear", 1, quantize_linear);
    table.add("DequantizeLinear", 1, dequantize_linear);
    table.add("DynamicQuantizeLinear", 1, dynamic_quantize_linear);
    table.add("MatMulInteger", 1, matmul_integer);
    table.add("ConvInteger", 1, conv_integer);
    table.add("QLinearMatMul", 1, qlinear_matmul);
    table.add("QLinearConv", 1, qlinear_conv);
}

}  // namespace qx::onnx_fe
