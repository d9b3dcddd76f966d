#pragma once
// The quantized form: how a value quantized to integers, and integers read back as real numbers,
// are written in a graph. The front ends write it with make_quantize and make_dequantize; the
// passes that run quantized models read it with match_quantize and match_dequantize, so that the
// readers follow this declaration rather than one writer's spelling.
//
//     quantize:    Convert(Clamp(Add(Round(Divide(v, scale), half to even), zero point), type range), type)
//     dequantize:  Multiply(Subtract(Convert(q, f32), Convert(zero point, f32)), scale)
//
// Without a zero point there is no Add or Subtract. The narrow floats are not rounded (their
// conversion rounds) and are clamped only when saturating. Offline weight compression writes its
// decompression (a Constant of integers, Convert, an optional Subtract, Multiply) in the same
// form. A FakeQuantize of 256 levels whose ranges put 0 on a whole level is the quantize and
// dequantize pair of u8 (match_fake_quantize). A FakeConvert (to an 8-bit float and back) is no
// quantize to integers: nothing here matches it, and the CPU device, which has no f8 steps, runs it
// as it is.

#include <optional>
#include <utility>

#include "quorvix/core/node.hpp"

namespace qx::op::quantization {

// The values of a quantized type, the range quantizing clamps to (plus or minus the largest value
// for the narrow floats); none for a type that is not one.
std::optional<std::pair<double, double>> type_range(const element::Type& type);

// `quotient` (a value already divided by its scale) rounded, shifted by an optional zero point
// shaped to broadcast, limited to the range of `type` (a quantized type) and converted to it. It is computed in f32,
// or in f64 for an f64 quotient.
Output<Node> quantize_quotient(Output<Node> quotient,
                               const Output<Node>& zero_point,
                               const element::Type& type,
                               bool saturate = true);

// v / scale quantized to `type` (v and scale of one real type, shaped to broadcast).
Output<Node> make_quantize(const Output<Node>& v,
                           const Output<Node>& scale,
                           const Output<Node>& zero_point,
                           const element::Type& type,
                           bool saturate = true);

// v limited to the values that levels [low, high] dequantize to ((level - zero point) * scale, in
// f32; an empty zero point is 0): quantizing to fewer levels than the type holds limits v so
// before make_quantize.
Output<Node> limit_to_levels(const Output<Node>& v,
                             const Output<Node>& scale,
                             const Output<Node>& zero_point,
                             double low,
                             double high);

// (q - zero point) * scale in f32; i32 differences are taken exactly before the conversion. An
// empty zero point, or one of a real q, means 0.
Output<Node> make_dequantize(const Output<Node>& q, const Output<Node>& scale, const Output<Node>& zero_point);

// The parts of a quantize: the real value, its scale, the zero point (empty for none) and the
// integer type quantized to.
struct Quantize {
    Output<Node> value;
    Output<Node> scale;
    Output<Node> zero_point;
    element::Type type;
};

// The parts of a dequantize: the integers, their zero point (empty for none) and scale.
struct Dequantize {
    Output<Node> quantized;
    Output<Node> zero_point;
    Output<Node> scale;
};

// The quantize to an integer type of which `node` is the final Convert, or none.
std::optional<Quantize> match_quantize(const Node& node);

// The dequantize to f32 of integers that gives `value`, or none.
std::optional<Dequantize> match_dequantize(const Output<Node>& value);

// A FakeQuantize of 256 levels with equal, constant input and output ranges, one per tensor or
// one per index of an axis, whose scale (range / 255) is positive and puts the range's ends on
// whole levels of u8 (the zero point -low / scale whole, within 1e-3): quantizing to u8 by new
// constants of scale and zero point, whose dequantize is the FakeQuantize up to the rounding of a
// tie (the FakeQuantize rounds (x - low) / scale, the pair x / scale). None otherwise.
std::optional<Quantize> match_fake_quantize(const Node& node);

}  // namespace qx::op::quantization
