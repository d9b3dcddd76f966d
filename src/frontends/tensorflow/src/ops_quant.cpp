// Translators of fake quantization (FakeQuantWithMinMaxArgs, FakeQuantWithMinMaxVars and its
// per-channel form), written as quantizing and dequantizing in the quantized form declared in
// quorvix/op/util/quantization.hpp, which the CPU device's int8 steps read.
//
// The range [min, max] is nudged so that 0 falls on a level: scale = (max - min) / (levels - 1),
// the zero point quant_min - min / scale rounded half away from zero and kept within the levels
// [quant_min, quant_max] (quant_min 1 for a narrow range, else 0), and the data limited to the
// nudged range before it is quantized to the unsigned type of num_bits bits. A value halfway
// between two levels rounds to the even one here, upward in TensorFlow's kernel.
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/round.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/util/quantization.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {
namespace {

Output<Node> f32_value(double value) {
    return op::v0::Constant::create(element::f32, Shape{}, {value});
}

// x fake-quantized over [low, high] (f32, one value or one per index of the last axis).
Output<Node> fake_quantized(const Context& ctx, const Output<Node>& low, const Output<Node>& high) {
    const auto bits = ctx.get_attribute<int64_t>("num_bits", 8);
    FRONT_END_OP_CONVERSION_CHECK(bits >= 2 && bits <= 16, ctx.where(), ": num_bits ", bits, " is not in [2, 16]");
    const double quant_min = ctx.get_attribute<bool>("narrow_range", false) ? 1 : 0;
    const double quant_max = double((int64_t{1} << bits) - 1);
    const auto type = bits <= 8 ? element::u8 : element::u16;
    const auto scale = std::make_shared<op::v1::Divide>(std::make_shared<op::v1::Subtract>(high, low),
                                                        f32_value(quant_max - quant_min));
    const auto from_min =
        std::make_shared<op::v1::Subtract>(f32_value(quant_min), std::make_shared<op::v1::Divide>(low, scale));
    const auto zero_point = std::make_shared<op::v0::Clamp>(
        std::make_shared<op::v5::Round>(from_min, op::v5::Round::RoundMode::HALF_AWAY_FROM_ZERO), quant_min,
        quant_max);
    Output<Node> x = as_type(ctx.input(0), element::f32);
    // Levels short of the type's range: the data limited to the nudged range first.
    if (quant_min != 0 || quant_max != op::quantization::type_range(type)->second)
        x = op::quantization::limit_to_levels(x, scale, zero_point, quant_min, quant_max);
    const auto q = op::quantization::make_quantize(x, scale, zero_point, type);
    return as_type(op::quantization::make_dequantize(q, scale, zero_point), ctx.input(0).get_element_type());
}

OutputVector fake_quant_args(const Context& ctx) {
    return {fake_quantized(ctx, f32_value(ctx.get_attribute<double>("min", -6.0)),
                           f32_value(ctx.get_attribute<double>("max", 6.0)))};
}

OutputVector fake_quant_vars(const Context& ctx) {
    return {fake_quantized(ctx, as_type(ctx.input(1), element::f32), as_type(ctx.input(2), element::f32))};
}

}  // namespace

void add_quant(Translators& t) {
    t["FakeQuantWithMinMaxArgs"] = fake_quant_args;
    t["FakeQuantWithMinMaxVars"] = fake_quant_vars;
    t["FakeQuantWithMinMaxVarsPerChannel"] = fake_quant_vars;
}

}  // namespace qx::frontend::tensorflow
