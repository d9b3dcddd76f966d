#pragma once
// The arithmetic of weight compression: the fake-quantize of one value, the scales and zero points
// of an output range, and weights quantized onto the integer grid of a 4- or 8-bit type, with the
// zero point folded into the stored integers where that is exact.
//
// Weights, ranges and zero points of one call share a float type T (float, float16 or bfloat16);
// arithmetic runs in float, and the 16-bit members round to T where a model computing in T
// would. Every range broadcasts against the weights by numpy rules. Integers are written to an
// 8-bit buffer, i8 for the signed targets and u8 for the unsigned ones, and reach the target type
// through a folded Convert. A signed 4-bit integer is stored sign-extended (-3 as the byte 0xFD):
// the Convert to i4 saturates, so a bare nibble such as 13 would become 7.

#include <cstdint>
#include <memory>
#include <optional>

#include "quorvix/base/element_type.hpp"
#include "quorvix/base/shape.hpp"
#include "quorvix/base/tensor.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::pass::quantization {

// A flat row-major array of T and its shape.
template <class T>
struct Values {
    const T* data;
    Shape shape;
};

// The range (input low, input high) mapped onto `levels_minus_one` steps of (output low, output
// high); either orientation of the input range is accepted.
template <class T>
T fake_quantize_value(T x, T input_low, T input_high, T output_low, T output_high, T levels_minus_one);

// The low byte of the nearest integer (ties to even). NaN and values beyond the 32-bit integers
// give 0.
uint8_t round_to_byte(float value);
// The low four bits of round_to_byte: 0 to 15.
uint8_t round_to_nibble(float value);

// Whether every value is >= 0 (-0.0 is; NaN is not); true for no values.
template <class T>
bool all_non_negative(const Values<T>& values);

// The numpy broadcast of two shapes (PartialShape::broadcast_merge_into); nothing when they do not
// broadcast together.
std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b);

// Whether `range` broadcasts to `shape` by numpy rules (no more axes, every aligned extent 1 or
// equal).
bool broadcasts_to(const Shape& range, const Shape& shape);

// For each element of the numpy broadcast of the two output bounds (which must broadcast
// together), in row-major order: the scale
// (high - low) / levels_minus_one and the zero point base - low / scale (0 for a zero scale).
// `zero_point_is_zero`, set by the caller, is cleared when a zero point is 2^-23 or more away from 0.
template <class T>
void compute_scale_and_zero_point(const Values<T>& output_low,
                                  const Values<T>& output_high,
                                  T* scale,
                                  T* zero_point,
                                  float levels_minus_one,
                                  float zero_point_base,
                                  bool& zero_point_is_zero);

// The weights quantized onto the integer grid of `target` (i4, i8, u4 or u8). Unless
// `zero_point_is_zero`, the integers minus the zero point are kept too; `can_fuse` says on return
// whether the constant holds those (each difference whole within 1e-4 and inside the target's
// range). Null when the ranges do not broadcast to the weights or the Convert cannot be folded.
template <class T>
std::shared_ptr<op::v0::Constant> quantize_weights(const element::Type& target,
                                                   const Values<T>& weights,
                                                   const Values<T>& input_low,
                                                   const Values<T>& input_high,
                                                   const Values<T>& zero_point,
                                                   uint64_t levels,
                                                   bool zero_point_is_zero,
                                                   bool& can_fuse);

// The codes a decompression chain's first Convert gives (its type, i4, i8, u4 or u8, folded from
// the model's own FakeQuantize and Convert) stored in that type, or in its unsigned twin when the
// FakeQuantize's output range is non-negative. `can_fuse` says on return whether the constant holds
// the codes minus the chain's zero point instead (each difference whole within 1e-4 and inside the
// stored type's range). Null for another chain type or a zero point that does not broadcast.
template <class T>
std::shared_ptr<op::v0::Constant> requantize_for_decompression_chain(const op::v0::Constant& codes,
                                                                     const Values<T>& output_low,
                                                                     const Values<T>& output_high,
                                                                     const Values<T>& zero_point,
                                                                     bool& can_fuse);

// `buffer` as a Constant of `type`: itself when its type is `type`, else the folded Convert;
// null when the Convert cannot be folded.
std::shared_ptr<op::v0::Constant> make_constant_of_type(const Tensor& buffer, const element::Type& type);

}  // namespace qx::pass::quantization
