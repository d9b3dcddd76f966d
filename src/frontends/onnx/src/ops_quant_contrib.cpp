// Translators of the quantized operators of the com.microsoft domain that onnxruntime's quantizer
// writes in its operator format: QLinearAdd, QLinearMul, QLinearSigmoid, QLinearLeakyRelu,
// QLinearConcat, QLinearAveragePool, QLinearGlobalAveragePool and QGemm.
//
// Each becomes its float operation (the default domain's translator, with the node's attributes)
// on dequantized inputs, quantized again: the chain DequantizeLinear -> operator -> QuantizeLinear
// that the CPU device runs as int8 steps where it has them (products, residual sums, global
// pooling) and in f32 elsewhere. Scales and zero points are one value each, but a QGemm's weights
// may have one per output column; an absent zero point is 0.
#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

const std::string microsoft_domain = "com.microsoft";

// The input at `index` checked to be one value (or absent).
Output<Node> one_value(const NodeContext& ctx, size_t index) {
    const auto value = optional_input(ctx, index);
    if (value.get_node())
        FRONT_END_OP_CONVERSION_CHECK(value.get_partial_shape().is_dynamic() || is_one_value(value), ctx.where(),
                                      ": input ", index, " must be one value, not of shape ", value.get_partial_shape());
    return value;
}

// The quantized input at `x` dequantized by the scale and zero point that follow it.
Output<Node> dequantized(const NodeContext& ctx, size_t x) {
    const auto scale = one_value(ctx, x + 1);
    return dequantize_by(ctx, ctx.input(x), scale, one_value(ctx, x + 2), 1);
}

// `value` quantized by the scale at `y` and the zero point after it, to that zero point's type
// (`type` when it is absent).
OutputVector requantized(const NodeContext& ctx, const Output<Node>& value, size_t y, const element::Type& type) {
    const auto zero_point = optional_input(ctx, y + 1);
    const auto to = zero_point.get_node() ? zero_point.get_element_type() : type;
    return {quantize_by(ctx, value, ctx.input(y), zero_point, to)};
}

// X, X_scale, X_zero_point, Y_scale, Y_zero_point.
OutputVector quantized_unary(const NodeContext& ctx, const std::string& op_type) {
    const auto y = float_operation(ctx, op_type, {dequantized(ctx, 0)}).at(0);
    return requantized(ctx, y, 3, ctx.input(0).get_element_type());
}

// A, A_scale, A_zero_point, B, B_scale, B_zero_point, C_scale, C_zero_point.
OutputVector quantized_binary(const NodeContext& ctx, const std::string& op_type) {
    const auto y = float_operation(ctx, op_type, {dequantized(ctx, 0), dequantized(ctx, 3)}).at(0);
    return requantized(ctx, y, 6, ctx.input(0).get_element_type());
}

OutputVector qlinear_add(const NodeContext& ctx) { return quantized_binary(ctx, "Add"); }
OutputVector qlinear_mul(const NodeContext& ctx) { return quantized_binary(ctx, "Mul"); }
OutputVector qlinear_sigmoid(const NodeContext& ctx) { return quantized_unary(ctx, "Sigmoid"); }
OutputVector qlinear_leaky_relu(const NodeContext& ctx) { return quantized_unary(ctx, "LeakyRelu"); }

OutputVector qlinear_average_pool(const NodeContext& ctx) {
    FRONT_END_OP_CONVERSION_CHECK(ctx.get_int("channels_last", 0) == 0, ctx.where(),
                                  ": channels-last average pooling is not supported");
    return quantized_unary(ctx, "AveragePool");
}

// The mean over the spatial axes: those after the channels, or with channels_last those between
// the batch and the channels.
OutputVector qlinear_global_average_pool(const NodeContext& ctx) {
    if (ctx.get_int("channels_last", 0) == 0)
        return quantized_unary(ctx, "GlobalAveragePool");
    const auto x = dequantized(ctx, 0);
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": the input rank is unknown");
    std::vector<int64_t> axes;
    for (int64_t i = 1; i + 1 < rank.get_length(); ++i)
        axes.push_back(i);
    return requantized(ctx, std::make_shared<op::v1::ReduceMean>(x, i64_const(axes), true), 3,
                       ctx.input(0).get_element_type());
}

// Y_scale, Y_zero_point, then X, X_scale, X_zero_point for each part.
OutputVector qlinear_concat(const NodeContext& ctx) {
    FRONT_END_OP_CONVERSION_CHECK(ctx.input_size() >= 5 && (ctx.input_size() - 2) % 3 == 0, ctx.where(),
                                  ": expects Y_scale, Y_zero_point and three inputs per part, got ",
                                  ctx.input_size(), " inputs");
    OutputVector parts;
    for (size_t x = 2; x < ctx.input_size(); x += 3)
        parts.push_back(dequantized(ctx, x));
    return requantized(ctx, float_operation(ctx, "Concat", parts).at(0), 0, ctx.input(1).get_element_type());
}

// A, a_scale, a_zero_point, B, b_scale, b_zero_point (one or one per output column), an optional
// i32 C in units of alpha x a_scale x b_scale, and an optional y_scale and y_zero_point: without
// them the result is f32.
OutputVector qgemm(const NodeContext& ctx) {
    const int64_t columns_axis = ctx.get_int("transB", 0) != 0 ? 0 : 1;
    OutputVector operands{dequantized(ctx, 0),
                          dequantize_by(ctx, ctx.input(3), ctx.input(4), optional_input(ctx, 5), columns_axis)};
    if (ctx.has_input(6)) {
        Output<Node> unit = std::make_shared<op::v1::Multiply>(ctx.input(1), ctx.input(4));
        if (const float alpha = ctx.get_float("alpha", 1.0f); alpha != 1.0f)
            unit = std::make_shared<op::v1::Multiply>(unit, scalar_like(unit, alpha));
        operands.push_back(dequantize_by(ctx, ctx.input(6), unit, {}, -1));
    }
    const auto y = float_operation(ctx, "Gemm", operands).at(0);
    if (!ctx.has_input(7))
        return {y};
    return requantized(ctx, y, 7, ctx.input(0).get_element_type());
}

}  // namespace

void add_quant_contrib_translators(TranslatorTable& table) {
    table.add("QLinearAdd", 1, qlinear_add, microsoft_domain);
    table.add("QLinearMul", 1, qlinear_mul, microsoft_domain);
    table.add("QLinearSigmoid", 1, qlinear_sigmoid, microsoft_domain);
    table.add("QLinearLeakyRelu", 1, qlinear_leaky_relu, microsoft_domain);
    table.add("QLinearAveragePool", 1, qlinear_average_pool, microsoft_domain);
    table.add("QLinearGlobalAveragePool", 1, qlinear_global_average_pool, microsoft_domain);
    table.add("QLinearConcat", 1, qlinear_concat, microsoft_domain);
    table.add("QGemm", 1, qgemm, microsoft_domain);
}

}  // namespace qx::onnx_fe
