/*
 * Turns floating weights and their fake-quantize ranges into integer codes for low-precision
 * storage. fake_quantize_value snaps a value onto a grid of levels, compute_scale_and_zero_point
 * derives the per-position scale and zero point of an output range, and quantize_weights writes
 * i4, i8, u4 or u8 codes, folding the zero point into them when every difference is whole.
 * requantize_for_decompression_chain does the same folding for codes already held in a constant.
 * Ranges are read per weight coordinate, and arithmetic runs in float but is rounded through T
 * (float16, bfloat16) at the intermediate steps.
 */
#include "quorvix/offline/quantization.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvix/base/partial_shape.hpp"
#include "quorvix/base/type/bfloat16.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/offline/coordinate_odometer.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/pass/constant_folding.hpp"

namespace qx::pass::quantization {
namespace {

// `value` rounded to T and back; float stays as it is.
template <class T>
float through(float value) {
    if constexpr (std::is_same_v<T, float>)
        return value;
    else
        return static_cast<float>(T(value));
}

// How an integer is written to the 8-bit buffer and read back: a whole byte or four bits, signed
// (sign-extended) or not.
struct Grid {
    bool is_signed;
    bool nibble;

    // Rounds through a byte, then reads it back as stored. For a signed nibble, -3 becomes 0xFD,
    // its low bits 0xD, and (0xD ^ 8) - 8 gives -3 again; values outside the range wrap, so 9
    // becomes -7.
    int round(float value) const {
        const uint8_t byte = round_to_byte(value);
        if (nibble)
            return is_signed ? ((byte & 0xF) ^ 0x8) - 0x8 : byte & 0xF;
        return is_signed ? static_cast<int8_t>(byte) : byte;
    }

    // The 8-bit buffer of a weights shape: i8 for signed integers, u8 for unsigned ones.
    Tensor buffer(const Shape& shape) const { return Tensor(is_signed ? element::i8 : element::u8, shape); }

    // Nibble codes also take a whole byte each; narrowing to i4 or u4 happens later, in
    // make_constant_of_type.
    void store(Tensor& buffer, size_t index, int value) const {
        if (is_signed)
            buffer.data<int8_t>()[index] = static_cast<int8_t>(value);
        else
            buffer.data<uint8_t>()[index] = static_cast<uint8_t>(value);
    }
};

// Only i4 and i8 count as signed; any other target is written as unsigned.
bool is_signed_type(const element::Type& type) {
    return type == element::i4 || type == element::i8;
}

// The lowest and highest integer of i4, i8, u4 or u8.
std::pair<float, float> integer_range(const element::Type& type) {
    if (type == element::i4)
        return {-8.0f, 7.0f};
    if (type == element::i8)
        return {-128.0f, 127.0f};
    // Any type other than i4, i8 or u4 gets the u8 range.
    return {0.0f, type == element::u4 ? 15.0f : 255.0f};
}

// Whether `value` rounds to itself: the difference is below 1e-4, compared in double.
bool is_whole(float value, int rounded) {
    return static_cast<double>(std::fabs(static_cast<float>(rounded) - value)) < 1e-4;
}

// Flat indices of a range's element for each weight, walked in the weights' row-major order.
template <class Visit>
void for_each_position(const Shape& weights, const Visit& visit) {
    // The index counts alongside the odometer, so it is the weight's flat position while the
    // coordinate locates the matching range element.
    size_t index = 0;
    for (CoordinateOdometer it(weights); it != CoordinateOdometer::finished_sentinel(); ++it, ++index)
        visit(index, it.coordinate());
}

template <class T>
float at(const Values<T>& range, const Coordinate& coordinate) {
    return static_cast<float>(range.data[coordinate_flat_index(coordinate, range.shape)]);
}

}  // namespace

// Empty when the shapes cannot be broadcast together; callers that dereference the result need
// shapes that can.
std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b) {
    PartialShape merged(a);
    if (!PartialShape::broadcast_merge_into(merged, PartialShape(b)))
        return std::nullopt;
    return merged.to_shape();
}

// std::nearbyint rounds in the current mode (half to even by default: 2.5 gives 2), then only the
// low byte is kept: 300 gives 44 and -1 gives 255.
uint8_t round_to_byte(float value) {
    const float rounded = std::nearbyint(value);
    // The upper bound is exclusive because 2^31 is not an int32; NaN fails both comparisons and
    // lands here too.
    if (!(rounded >= -2147483648.0f && rounded < 2147483648.0f))
        return 0;  // NaN, or beyond the 32-bit integers
    return static_cast<uint8_t>(static_cast<int32_t>(rounded) & 0xFF);
}

// Keeps the low four bits of the byte: 18 gives 2.
uint8_t round_to_nibble(float value) {
    return round_to_byte(value) & 0xF;
}

// Aligns the shapes at their last dimension; each range extent must be 1 or equal the shape's.
// [64,1,1,1] and [3] both fit [64,3,3,3]; a range with more dimensions never fits.
bool broadcasts_to(const Shape& range, const Shape& shape) {
    if (range.size() > shape.size())
        return false;
    for (size_t k = 0; k < range.size(); ++k) {
        const size_t extent = range[range.size() - 1 - k];
        if (extent != 1 && extent != shape[shape.size() - 1 - k])
            return false;
    }
    return true;
}

// Values at or below the smaller input bound give output_low, values above the larger give
// output_high. Otherwise, with bounds 0 and 1, 255 steps and outputs 0 and 255, x = 0.5 maps to
// 127.5 steps, rounds to 128 and returns 128.
template <class T>
T fake_quantize_value(T x_, T input_low, T input_high, T output_low, T output_high, T levels_minus_one) {
    const float x = static_cast<float>(x_), il = static_cast<float>(input_low), ih = static_cast<float>(input_high);
    const float ol = static_cast<float>(output_low), oh = static_cast<float>(output_high);
    const float steps = static_cast<float>(levels_minus_one);
    if (x <= (ih < il ? ih : il))
        return output_low;
    if (x > (ih > il ? ih : il))
        return output_high;
    // For float16 each intermediate is rounded through float16; bfloat16 and float take the plain
    // float path.
    if constexpr (std::is_same_v<T, float16>) {
        const float step = through<T>(through<T>(through<T>(x - il) / through<T>(ih - il)) * steps);
        return T(std::nearbyint(step) / steps * through<T>(oh - ol) + ol);
    } else {
        return T(std::nearbyint((x - il) / (ih - il) * steps) / steps * (oh - ol) + ol);
    }
}

// NaN fails the comparison and counts as negative; an empty shape answers true.
template <class T>
bool all_non_negative(const Values<T>& values) {
    const size_t count = shape_size(values.shape);
    for (size_t i = 0; i < count; ++i)
        if (!(static_cast<float>(values.data[i]) >= 0.0f))
            return false;
    return true;
}

// Walks the broadcast of the two output ranges; scale and zero_point must hold that many elements.
// zero_point_is_zero is only ever cleared here, so the caller starts it as true.
template <class T>
void compute_scale_and_zero_point(const Values<T>& output_low,
                                  const Values<T>& output_high,
                                  T* scale,
                                  T* zero_point,
                                  float levels_minus_one,
                                  float zero_point_base,
                                  bool& zero_point_is_zero) {
    for_each_position(*broadcast_shape(output_low.shape, output_high.shape), [&](size_t index, const Coordinate& coordinate) {
        const float low = at(output_low, coordinate), high = at(output_high, coordinate);
        const float step = (high - low) / levels_minus_one;
        // A flat range (high equal to low) gets zero point 0 instead of dividing by zero. With low
        // -1, high 1, 254 steps and base 0, the step is 2/254 and the zero point 127.
        const float zero = step == 0.0f ? 0.0f : zero_point_base - low / step;
        // Anything at or above 2^-23 in magnitude, or NaN, counts as a real zero point.
        if (!(std::fabs(zero) < 0x1p-23f))
            zero_point_is_zero = false;
        scale[index] = T(step);
        zero_point[index] = T(zero);
    });
}

// Answers null, with can_fuse false, when a range does not broadcast to the weights. Otherwise the
// result holds the zero-point-folded codes if every difference was whole, else the plain codes.
template <class T>
std::shared_ptr<op::v0::Constant> quantize_weights(const element::Type& target,
                                                   const Values<T>& weights,
                                                   const Values<T>& input_low,
                                                   const Values<T>& input_high,
                                                   const Values<T>& zero_point,
                                                   uint64_t levels,
                                                   bool zero_point_is_zero,
                                                   bool& can_fuse) {
    can_fuse = false;
    for (const auto* range : {&input_low.shape, &input_high.shape, &zero_point.shape})
        if (!broadcasts_to(*range, weights.shape))
            return nullptr;
    const Grid grid{is_signed_type(target), target == element::i4 || target == element::u4};
    Tensor quantized = grid.buffer(weights.shape);
    Tensor folded = zero_point_is_zero ? Tensor() : grid.buffer(weights.shape);
    can_fuse = !zero_point_is_zero;
    const float steps = through<T>(static_cast<float>(levels - 1));
    // Signed grids centre on zero: 256 levels span -128..127 and 16 levels -8..7; unsigned grids
    // span 0..levels-1.
    const float low = through<T>(grid.is_signed ? -static_cast<float>(levels >> 1) : 0.0f);
    const float high = through<T>(low + steps);
    for_each_position(weights.shape, [&](size_t index, const Coordinate& coordinate) {
        const T value = fake_quantize_value<T>(weights.data[index], T(at(input_low, coordinate)),
                                               T(at(input_high, coordinate)), T(low), T(high), T(steps));
        const int q = grid.round(static_cast<float>(value));
        grid.store(quantized, index, q);
        // After the first difference that is not whole, folding stops for the remaining weights;
        // the plain codes are returned.
        if (zero_point_is_zero || !can_fuse)
            return;
        // A u8 code 130 with zero point 128 folds to 2.
        const float difference = through<T>(through<T>(static_cast<float>(q)) - at(zero_point, coordinate));
        const int restored = grid.round(difference);
        can_fuse = is_whole(difference, restored);
        grid.store(folded, index, restored);
    });
    return make_constant_of_type(can_fuse ? folded : quantized, target);
}

// Codes whose chain type is not one of the four integer types answer null with can_fuse false.
template <class T>
std::shared_ptr<op::v0::Constant> requantize_for_decompression_chain(const op::v0::Constant& codes,
                                                                     const Values<T>& output_low,
                                                                     const Values<T>& output_high,
                                                                     const Values<T>& zero_point,
                                                                     bool& can_fuse) {
    can_fuse = false;
    const element::Type chain = codes.get_element_type();
    if (chain != element::i4 && chain != element::i8 && chain != element::u4 && chain != element::u8)
        return nullptr;
    const Shape& shape = codes.get_shape();
    if (!broadcasts_to(zero_point.shape, shape))
        return nullptr;
    element::Type result = chain;
    // A signed chain whose output range is non-negative moves to its unsigned twin, so the folded
    // codes get the wider positive range.
    if (all_non_negative(output_low) && all_non_negative(output_high))
        result = chain == element::i8 ? element::u8 : chain == element::i4 ? element::u4 : chain;
    // Codes of a non-negative range are never negative, so they fit the unsigned twin as they are.
    const auto [lowest, highest] = integer_range(result);
    const std::vector<int64_t> kept = codes.cast_vector<int64_t>();
    std::vector<int64_t> fused(kept.size());
    can_fuse = true;
    for_each_position(shape, [&](size_t index, const Coordinate& coordinate) {
        const float difference = through<T>(through<T>(static_cast<float>(kept[index])) - at(zero_point, coordinate));
        const float rounded = std::nearbyint(difference);
        // A difference must be whole and inside the result type's range; one failure keeps every
        // original code, stored in the result type.
        can_fuse = can_fuse && rounded >= lowest && rounded <= highest && is_whole(difference, static_cast<int>(rounded));
        fused[index] = can_fuse ? static_cast<int64_t>(rounded) : 0;
    });
    return std::make_shared<op::v0::Constant>(result, shape, can_fuse ? fused : kept);
}

// Buffers are i8 or u8; for i4 or u4 targets a Convert is folded to narrow the constant.
std::shared_ptr<op::v0::Constant> make_constant_of_type(const Tensor& buffer, const element::Type& type) {
    auto constant = std::make_shared<op::v0::Constant>(buffer);
    if (constant->get_element_type() == type)
        return constant;
    return util::constantfold_subgraph(std::make_shared<op::v0::Convert>(constant, type)->output(0));
}

// The definitions live in this file, so each element type the callers use must be instantiated
// here.
#define QX_QUANTIZATION_FOR(T)                                                                                  \
    template T fake_quantize_value<T>(T, T, T, T, T, T);                                                        \
    template bool all_non_negative<T>(const Values<T>&);                                                        \
    template void compute_scale_and_zero_point<T>(const Values<T>&, const Values<T>&, T*, T*, float, float,     \
                                                  bool&);                                                        \
    template std::shared_ptr<op::v0::Constant> quantize_weights<T>(const element::Type&, const Values<T>&,      \
                                                                   const Values<T>&, const Values<T>&,          \
                                                                   const Values<T>&, uint64_t, bool, bool&);    \
    template std::shared_ptr<op::v0::Constant> requantize_for_decompression_chain<T>(                            \
        const op::v0::Constant&, const Values<T>&, const Values<T>&, const Values<T>&, bool&);
QX_QUANTIZATION_FOR(float)
QX_QUANTIZATION_FOR(float16)
QX_QUANTIZATION_FOR(bfloat16)
#undef QX_QUANTIZATION_FOR

}  // namespace qx::pass::quantization
