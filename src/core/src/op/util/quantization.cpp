/*
 * Builds and recognizes quantize and dequantize sub-graphs. make_quantize divides by the scale,
 * then quantize_quotient rounds half to even for integral targets, adds the zero point, clamps to
 * type_range and converts. make_dequantize subtracts the zero point and multiplies by the scale in
 * f32. match_quantize and match_dequantize walk back along those node chains. match_fake_quantize
 * turns a 256-level FakeQuantize whose two ranges match into a u8 Quantize with per-element
 * constants. An Output<Node> with no node stands for no zero point.
 */
#include "quorvix/op/util/quantization.hpp"

#include <cmath>
#include <limits>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/fake_quantize.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/round.hpp"
#include "quorvix/op/subtract.hpp"

namespace qx::op::quantization {

namespace {

// x is returned unchanged when it already has the type, so no redundant Convert is added.
Output<Node> converted(const Output<Node>& x, const element::Type& type) {
    if (x.get_element_type() == type)
        return x;
    return std::make_shared<v0::Convert>(x, type);
}

// The values of a constant input of `node`, or none.
std::optional<std::vector<float>> constant_floats(const Node& node, size_t input) {
    const auto constant = qx::util::get_constant_from_source(node.input_value(input));
    // Constants of non-real type give none.
    if (!constant || !constant->get_element_type().is_real())
        return std::nullopt;
    return constant->cast_vector<float>();
}

}  // namespace

// Types absent from the switch, such as i64 or u32, give none, and quantize_quotient then asserts
// when it needs a range.
std::optional<std::pair<double, double>> type_range(const element::Type& type) {
    using Range = std::pair<double, double>;
    switch (type) {
    case element::Type_t::u2: return Range{0, 3};
    case element::Type_t::u4: return Range{0, 15};
    case element::Type_t::i4: return Range{-8, 7};
    case element::Type_t::u8: return Range{0, 255};
    case element::Type_t::i8: return Range{-128, 127};
    case element::Type_t::u16: return Range{0, 65535};
    case element::Type_t::i16: return Range{-32768, 32767};
    case element::Type_t::i32:
        return Range{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case element::Type_t::f8e4m3: return Range{-448, 448};
    case element::Type_t::f8e5m2: return Range{-57344, 57344};
    case element::Type_t::f4e2m1: return Range{-6, 6};
    default: return std::nullopt;
    }
}

Output<Node> quantize_quotient(Output<Node> quotient,
                               const Output<Node>& zero_point,
                               const element::Type& type,
                               bool saturate) {
    // f64 quotients keep double precision, and any other type is computed in f32.
    if (quotient.get_element_type() != element::f64)
        quotient = converted(quotient, element::f32);
    const bool integral = type.is_integral_number();
    // Rounding comes before the zero point is added. For example, 2.5 rounds to 2 and a zero point
    // of 10 then gives 12.
    if (integral)
        quotient = std::make_shared<v5::Round>(quotient, v5::Round::RoundMode::HALF_TO_EVEN);
    if (zero_point.get_node())
        quotient = std::make_shared<v1::Add>(quotient, converted(zero_point, quotient.get_element_type()));
    // Integral targets are always clamped, real targets only with saturate. For u8, a quotient of
    // 300 becomes 255 before the Convert.
    if (integral || saturate) {
        const auto range = type_range(type);
        QX_ASSERT(range, "The element type ", type, " is not a quantized type");
        quotient = std::make_shared<v0::Clamp>(quotient, range->first, range->second);
    }
    return std::make_shared<v0::Convert>(quotient, type);
}

Output<Node> make_quantize(const Output<Node>& v,
                           const Output<Node>& scale,
                           const Output<Node>& zero_point,
                           const element::Type& type,
                           bool saturate) {
    return quantize_quotient(std::make_shared<v1::Divide>(v, scale), zero_point, type, saturate);
}

Output<Node> limit_to_levels(const Output<Node>& v,
                             const Output<Node>& scale,
                             const Output<Node>& zero_point,
                             double low,
                             double high) {
    // level(q) is the dequantized value of code q, that is (q - zero_point) * scale in f32.
    const auto level = [&](double q) {
        Output<Node> value = v0::Constant::create(element::f32, Shape{}, {q});
        if (zero_point.get_node())
            value = std::make_shared<v1::Subtract>(value, converted(zero_point, element::f32));
        return std::make_shared<v1::Multiply>(value, converted(scale, element::f32));
    };
    // Maximum is applied before Minimum, so if level(low) exceeds level(high), as with a negative
    // scale, the result is level(high).
    return std::make_shared<v1::Minimum>(std::make_shared<v1::Maximum>(v, level(low)), level(high));
}

Output<Node> make_dequantize(const Output<Node>& q, const Output<Node>& scale, const Output<Node>& zero_point) {
    Output<Node> difference = converted(q, element::f32);
    // The zero point is subtracted only when q is integral.
    if (zero_point.get_node() && q.get_element_type().is_integral_number()) {
        // i32 codes are subtracted in their own type and then converted to f32. Other integral
        // codes are converted first and then subtract an f32 zero point.
        if (q.get_element_type() == element::i32)
            difference = converted(std::make_shared<v1::Subtract>(q, zero_point), element::f32);
        else
            difference = std::make_shared<v1::Subtract>(difference, converted(zero_point, element::f32));
    }
    return std::make_shared<v1::Multiply>(difference, converted(scale, element::f32));
}

// Matches Convert(Clamp(Round(Divide(v, scale)) + zero_point)), where the Add is optional and its
// second input is taken as the zero point. The clamp must equal type_range of the integral output
// type, and the rounding must be HALF_TO_EVEN.
std::optional<Quantize> match_quantize(const Node& node) {
    const auto type = node.get_output_element_type(0);
    if (!is_type<v0::Convert>(&node) || !type.is_integral_number())
        return std::nullopt;
    const auto* clamp = as_type<const v0::Clamp>(node.get_input_node_ptr(0));
    const auto range = type_range(type);
    if (!clamp || !range || clamp->get_min() != range->first || clamp->get_max() != range->second)
        return std::nullopt;
    Output<Node> rounded = clamp->input_value(0), zero_point;
    if (is_type<v1::Add>(rounded.get_node())) {
        zero_point = rounded.get_node()->input_value(1);
        rounded = rounded.get_node()->input_value(0);
    }
    const auto* round = as_type<const v5::Round>(rounded.get_node());
    if (!round || round->get_mode() != v5::Round::RoundMode::HALF_TO_EVEN)
        return std::nullopt;
    const auto* divide = as_type<const v1::Divide>(round->get_input_node_ptr(0));
    if (!divide)
        return std::nullopt;
    return Quantize{divide->input_value(0), divide->input_value(1), zero_point, type};
}

// Matches Multiply(Convert to f32 of an integral q, optionally minus a zero point, by scale). It
// returns q, the zero point (empty with no Subtract) and the scale.
std::optional<Dequantize> match_dequantize(const Output<Node>& value) {
    const auto* multiply = as_type<const v1::Multiply>(value.get_node());
    if (!multiply)
        return std::nullopt;
    Output<Node> shifted = multiply->input_value(0), zero_point;
    if (is_type<v1::Subtract>(shifted.get_node())) {
        zero_point = shifted.get_node()->input_value(1);
        shifted = shifted.get_node()->input_value(0);
    }
    const auto* convert = as_type<const v0::Convert>(shifted.get_node());
    if (!convert || convert->get_output_element_type(0) != element::f32 ||
        !convert->get_input_element_type(0).is_integral_number())
        return std::nullopt;
    return Dequantize{convert->input_value(0), zero_point, multiply->input_value(1)};
}

std::optional<Quantize> match_fake_quantize(const Node& node) {
    // is_type filters first, and the cast then gives access to the FakeQuantize members.
    const auto* fq = is_type<v0::FakeQuantize>(&node) ? dynamic_cast<const v0::FakeQuantize*>(&node) : nullptr;
    if (!fq || fq->get_levels() != 256 || fq->get_input_element_type(0) != element::f32)
        return std::nullopt;
    const auto& shape = fq->get_input_partial_shape(1);
    // Inputs 1 to 4 must share one static shape, which becomes the shape of the scale and zero
    // constants.
    for (size_t i = 2; i < 5; ++i)
        if (shape.is_dynamic() || fq->get_input_partial_shape(i) != shape)
            return std::nullopt;
    const auto low = constant_floats(node, 1), high = constant_floats(node, 2);
    // Inputs 3 and 4 must equal inputs 1 and 2 value for value.
    if (!low || !high || constant_floats(node, 3) != low || constant_floats(node, 4) != high)
        return std::nullopt;
    std::vector<float> scale, zero;
    for (size_t i = 0; i < low->size(); ++i) {
        // Example: low -1 and high 1.55 give s = 2.55 / 255 = 0.01 and z = 1 / 0.01 = 100.
        const float s = ((*high)[i] - (*low)[i]) / 255.0f, z = -(*low)[i] / s;
        // z must lie within 1e-3 of an integer and in [0, 255], and the negated comparisons also
        // reject NaN.
        if (!(s > 0) || !std::isfinite(s) || !(std::abs(z - std::nearbyint(z)) <= 1e-3f) || z < 0 || z > 255)
            return std::nullopt;
        scale.push_back(s);
        zero.push_back(std::nearbyint(z));
    }
    const auto dims = shape.to_shape();
    // The rounded zero points are stored as u8, and the result targets u8.
    return Quantize{fq->input_value(0), v0::Constant::create(element::f32, dims, scale),
                    v0::Constant::create(element::u8, dims, zero), element::u8};
}

}  // namespace qx::op::quantization
