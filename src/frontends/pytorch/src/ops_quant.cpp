// Translators of quantization: torch's fake quantization, as quantization-aware training leaves
// a model (fake_quantize_per_tensor_affine, fake_quantize_per_channel_affine), and the quantize
// and dequantize operators of export-based quantization (quantized_decomposed::*, each overload:
// the scale and zero point as numbers or as tensors). They are written in the quantized form
// declared in quorvix/op/util/quantization.hpp, which the CPU device's int8 steps read.
//
// The levels are [quant_min, quant_max] of u8 or s8; fewer than the type holds limit the data to
// them first. Fake quantization over s8 levels is written over u8 ones 128 higher (zero point
// too), the same values: u8 data is what the int8 steps read. torch multiplies by the scale's
// reciprocal where the form divides by it: a value within a rounding of a half level may take
// the other level.
#include "quorvix/op/add.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/util/quantization.hpp"
#include "translators.hpp"

namespace qx::frontend::pytorch {
namespace {

// A quantization's parameters: scale and zero point (f32 and integers) shaped to broadcast over
// the data, and the levels of its type.
struct Affine {
    Output<Node> scale;
    Output<Node> zero_point;  // empty for none
    element::Type type;
    int64_t low = 0, high = 0;
};

// Where an operator's arguments sit: (x, scale, zero point[, axis], quant_min, quant_max[, dtype
// [, out_dtype]]).
struct Layout {
    bool per_channel;
    size_t range() const { return per_channel ? 4 : 3; }
    size_t dtype() const { return range() + 2; }
    size_t out_dtype() const { return range() + 3; }
};

// The scale or zero point at `index` shaped to broadcast over x: one value, or one per index of
// the axis at input 3.
Output<Node> along_axis(const NodeContext& ctx, size_t index, const Layout& layout) {
    const auto x = ctx.input(0);
    if (!layout.per_channel)
        return std::make_shared<op::v1::Reshape>(ctx.input(index), i64_const({}), false);
    const int64_t rank = known_rank(ctx, x);
    const int64_t axis = normalized_axis(ctx, x, ctx.const_int(3));
    std::vector<int64_t> shape{-1};
    shape.resize(static_cast<size_t>(rank - axis), 1);
    return std::make_shared<op::v1::Reshape>(ctx.input(index), i64_const(shape), false);
}

// The 8-bit type whose values hold [low, high], as torch's dtype names it or, for fake
// quantization (no dtype), the one the range fits.
element::Type type_of(const NodeContext& ctx, const Layout& layout, int64_t low, int64_t high, bool fake) {
    element::Type type = fake ? (low < 0 ? element::i8 : element::u8) : ctx.const_type(layout.dtype(), element::u8);
    FRONT_END_OP_CONVERSION_CHECK(type == element::u8 || type == element::i8, ctx.where(), ": quantizing to ", type,
                                  " is not supported, only to 8-bit integers (uint8, int8)");
    const auto [min, max] = *op::quantization::type_range(type);
    FRONT_END_OP_CONVERSION_CHECK(low <= high && low >= min && high <= max, ctx.where(), ": the range [", low, ", ",
                                  high, "] is not one of 8-bit levels");
    return type;
}

// The zero point (i32) shaped like the scale, or none.
Output<Node> zero_point_of(const NodeContext& ctx, const Layout& layout) {
    if (ctx.input_is_none(2))
        return {};
    const auto type = ctx.input(2).get_element_type();
    FRONT_END_OP_CONVERSION_CHECK(type.is_integral_number(), ctx.where(), ": a zero point of ", type,
                                  " is not supported, only integers");
    return as_type(along_axis(ctx, 2, layout), element::i32);
}

Output<Node> scale_of(const NodeContext& ctx, const Layout& layout) {
    return as_type(along_axis(ctx, 1, layout), element::f32);
}

Affine affine_of(const NodeContext& ctx, const Layout& layout, bool fake) {
    const int64_t low = ctx.const_int(layout.range()), high = ctx.const_int(layout.range() + 1);
    return {scale_of(ctx, layout), zero_point_of(ctx, layout), type_of(ctx, layout, low, high, fake), low, high};
}

// s8 levels as the u8 ones 128 higher.
Affine as_unsigned(Affine a) {
    if (a.type != element::i8)
        return a;
    const Output<Node> shift = op::v0::Constant::create(element::i32, Shape{}, {128});
    a.zero_point = a.zero_point.get_node() ? std::make_shared<op::v1::Add>(a.zero_point, shift)->output(0) : shift;
    a.type = element::u8;
    a.low += 128;
    a.high += 128;
    return a;
}

Output<Node> quantized(const Output<Node>& x, const Affine& a) {
    Output<Node> v = as_type(x, element::f32);
    const auto [min, max] = *op::quantization::type_range(a.type);
    if (a.low != min || a.high != max)
        v = op::quantization::limit_to_levels(v, a.scale, a.zero_point, double(a.low), double(a.high));
    return op::quantization::make_quantize(v, a.scale, a.zero_point, a.type);
}

OutputVector fake_quantize(const NodeContext& ctx, const Layout& layout) {
    const auto a = as_unsigned(affine_of(ctx, layout, true));
    const auto x = ctx.input(0);
    const auto y = op::quantization::make_dequantize(quantized(x, a), a.scale, a.zero_point);
    return {as_type(y, x.get_element_type())};
}

OutputVector quantize(const NodeContext& ctx, const Layout& layout) {
    return {quantized(ctx.input(0), affine_of(ctx, layout, false))};
}

// The levels and dtype are torch's notes on the input; its type says what it holds.
OutputVector dequantize(const NodeContext& ctx, const Layout& layout) {
    const auto y = op::quantization::make_dequantize(ctx.input(0), scale_of(ctx, layout), zero_point_of(ctx, layout));
    return {as_type(y, ctx.const_type(layout.out_dtype(), element::f32))};
}

}  // namespace

void add_quant(Translators& t) {
    for (const bool per_channel : {false, true}) {
        const Layout layout{per_channel};
        const std::string form = per_channel ? "per_channel" : "per_tensor";
        t["aten::fake_quantize_" + form + "_affine"] = [layout](const NodeContext& ctx) {
            return fake_quantize(ctx, layout);
        };
        t["quantized_decomposed::quantize_" + form] = [layout](const NodeContext& ctx) {
            return quantize(ctx, layout);
        };
        t["quantized_decomposed::dequantize_" + form] = [layout](const NodeContext& ctx) {
            return dequantize(ctx, layout);
        };
    }
}

}  // namespace qx::frontend::pytorch
