/*
 * Resizes a tensor along chosen axes (Interpolate of versions 4 and 11), with both shape inference
 * and evaluation on constant tensors. Each version reads its sizes, scales, axes and roi into a
 * Targets value, from constant inputs at validation and from tensors at evaluation, and passes it
 * to the shared InterpolateBase. interpolated_shape turns pads and targets into the output shape.
 * axis_plans builds one tap plan per resized axis with plan_axis, listing source indices and
 * weights for every output position. evaluate_interpolate pads the data and runs those plans one
 * axis at a time through resample, either copying element bytes (nearest) or filtering in float or
 * double.
 */
#include "quorvix/op/interpolate.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/interpolate.hpp"
#include "util/constant_input.hpp"
#include "util/eval.hpp"

namespace qx {

// Maps the attribute strings to enum values for the attribute visitor; the table is a
// function-local static, built on the first call and shared afterwards.
template <>
EnumNames<InterpolateBase::InterpolateMode>& EnumNames<InterpolateBase::InterpolateMode>::get() {
    using M = InterpolateBase::InterpolateMode;
    static auto names = EnumNames<M>("InterpolateBase::InterpolateMode", {{"nearest", M::NEAREST},
                                                                          {"linear", M::LINEAR},
                                                                          {"linear_onnx", M::LINEAR_ONNX},
                                                                          {"cubic", M::CUBIC},
                                                                          {"bilinear_pillow", M::BILINEAR_PILLOW},
                                                                          {"bicubic_pillow", M::BICUBIC_PILLOW}});
    return names;
}

template <>
EnumNames<InterpolateBase::ShapeCalcMode>& EnumNames<InterpolateBase::ShapeCalcMode>::get() {
    using M = InterpolateBase::ShapeCalcMode;
    static auto names = EnumNames<M>("InterpolateBase::ShapeCalcMode", {{"sizes", M::SIZES}, {"scales", M::SCALES}});
    return names;
}

template <>
EnumNames<InterpolateBase::CoordinateTransformMode>& EnumNames<InterpolateBase::CoordinateTransformMode>::get() {
    using M = InterpolateBase::CoordinateTransformMode;
    static auto names = EnumNames<M>("InterpolateBase::CoordinateTransformMode",
                                     {{"half_pixel", M::HALF_PIXEL},
                                      {"pytorch_half_pixel", M::PYTORCH_HALF_PIXEL},
                                      {"asymmetric", M::ASYMMETRIC},
                                      {"tf_half_pixel_for_nn", M::TF_HALF_PIXEL_FOR_NN},
                                      {"align_corners", M::ALIGN_CORNERS},
                                      {"half_pixel_symmetric", M::HALF_PIXEL_SYMMETRIC},
                                      {"tf_crop_and_resize", M::TF_CROP_AND_RESIZE}});
    return names;
}

template <>
EnumNames<InterpolateBase::OutsideTaps>& EnumNames<InterpolateBase::OutsideTaps>::get() {
    using M = InterpolateBase::OutsideTaps;
    static auto names = EnumNames<M>("InterpolateBase::OutsideTaps",
                                     {{"auto", M::AUTO}, {"edge", M::EDGE}, {"exclude", M::EXCLUDE}});
    return names;
}

template <>
EnumNames<InterpolateBase::AspectRatioPolicy>& EnumNames<InterpolateBase::AspectRatioPolicy>::get() {
    using M = InterpolateBase::AspectRatioPolicy;
    static auto names = EnumNames<M>("InterpolateBase::AspectRatioPolicy", {{"stretch", M::STRETCH},
                                                                            {"not_larger", M::NOT_LARGER},
                                                                            {"not_smaller", M::NOT_SMALLER}});
    return names;
}

template <>
EnumNames<InterpolateBase::NearestMode>& EnumNames<InterpolateBase::NearestMode>::get() {
    using M = InterpolateBase::NearestMode;
    static auto names = EnumNames<M>("InterpolateBase::NearestMode", {{"round_prefer_floor", M::ROUND_PREFER_FLOOR},
                                                                      {"round_prefer_ceil", M::ROUND_PREFER_CEIL},
                                                                      {"floor", M::FLOOR},
                                                                      {"ceil", M::CEIL},
                                                                      {"simple", M::SIMPLE}});
    return names;
}

namespace op {

namespace {

using Base = util::InterpolateBase;
using Mode = Base::InterpolateMode;
using Transform = Base::CoordinateTransformMode;

// Added before a scaled length is rounded down, so that a scale stored just below its exact
// value (10 * 0.7f = 6.99999988) keeps the intended length.
constexpr double scale_epsilon = 1e-5;

// The part of an axis that tf_crop_and_resize spreads over the output: start and end as
// fractions of (length - 1).
struct Crop {
    double start = 0, end = 1;
};

// Maps output position x on an axis of `in` source elements and `out` outputs to a fractional
// source coordinate. For example, half_pixel with in 4, out 8 and scale 2 maps x 0 to 0.5 / 2 -
// 0.5 = -0.25, and align_corners with in 4 and out 7 maps x 3 to 3 * 3 / 6 = 1.5. The result may
// lie outside [0, in - 1]; plan_axis clamps or drops such taps.
double source_coordinate(Transform transform, size_t x, double scale, size_t in, size_t out, const Crop& crop) {
    const auto xd = static_cast<double>(x);
    const auto last = static_cast<double>(in) - 1;
    switch (transform) {
    // Differs from half_pixel only when out is not exactly scale * in. With in 10, scale 0.7 and
    // out 7 the adjustment is 1 and the formula reduces to half_pixel; with out 6 it adds 5 * (1 -
    // 6/7), about 0.71, which recentres the shorter output.
    case Transform::HALF_PIXEL_SYMMETRIC: {
        const double adjustment = static_cast<double>(out) / (scale * static_cast<double>(in));
        return static_cast<double>(in) / 2 * (1 - adjustment) + (xd + 0.5) / scale - 0.5;
    }
    // Spreads the outputs evenly from start to end of the crop. With start 0.25, end 0.75, in 5
    // (last 4) and out 3, outputs map to 1, 2 and 3; a single output takes the crop's centre, 2.
    case Transform::TF_CROP_AND_RESIZE:
        return crop.start * last +
               (out > 1 ? xd * (crop.end - crop.start) * last / static_cast<double>(out - 1)
                        : (crop.end - crop.start) * last / 2);
    case Transform::HALF_PIXEL:
        return (xd + 0.5) / scale - 0.5;
    case Transform::PYTORCH_HALF_PIXEL:
        return out > 1 ? (xd + 0.5) / scale - 0.5 : 0.0;
    case Transform::ASYMMETRIC:
        return xd / scale;
    case Transform::TF_HALF_PIXEL_FOR_NN:
        return (xd + 0.5) / scale;
    case Transform::ALIGN_CORNERS:
        return out > 1 ? xd * static_cast<double>(in - 1) / static_cast<double>(out - 1) : 0.0;
    }
    return 0.0;
}

// Rounds a source coordinate to one source index; the result may be negative or past the axis, and
// push clamps it. At x 2.5, round_prefer_floor gives ceil(2.0) = 2 and round_prefer_ceil gives
// floor(3.0) = 3.
int64_t nearest_index(Base::NearestMode mode, double x, double scale) {
    switch (mode) {
    case Base::NearestMode::ROUND_PREFER_FLOOR:
        return static_cast<int64_t>(std::ceil(x - 0.5));
    case Base::NearestMode::ROUND_PREFER_CEIL:
        return static_cast<int64_t>(std::floor(x + 0.5));
    case Base::NearestMode::FLOOR:
        return static_cast<int64_t>(std::floor(x));
    case Base::NearestMode::CEIL:
        return static_cast<int64_t>(std::ceil(x));
    case Base::NearestMode::SIMPLE:
        // simple rounds up when downsampling and otherwise truncates toward zero, so -0.25 becomes
        // 0.
        return scale < 1.0 ? static_cast<int64_t>(std::ceil(x)) : static_cast<int64_t>(x);
    }
    return 0;
}

// Keys' cubic convolution kernel with coefficient a.
double cubic_weight(double a, double d) {
    // The kernel is symmetric, so only the distance counts. With a = -0.75, d = 0 gives 1 and d =
    // 1 gives 0 in both branches, so the two pieces meet; d of 2 or more gives 0.
    d = std::abs(d);
    if (d <= 1)
        return ((a + 2) * d - (a + 3)) * d * d + 1;
    if (d < 2)
        return ((a * d - 5 * a) * d + 8 * a) * d - 4 * a;
    return 0;
}

bool is_linear(Mode mode) {
    return mode == Mode::LINEAR || mode == Mode::LINEAR_ONNX || mode == Mode::BILINEAR_PILLOW;
}

// Builds the taps for one axis in compressed form: output o reads plan.index[offsets[o] ..
// offsets[o + 1]) with the matching plan.weight entries. offsets therefore starts at 0 and gains
// one entry per output, including outputs that get no taps.
reference::AxisPlan plan_axis(const Base::InterpolateAttrs& attrs, size_t in, size_t out, double scale,
                              const Crop& crop) {
    reference::AxisPlan plan;
    plan.in = in;
    plan.out = out;
    plan.offsets.push_back(0);
    const auto last = static_cast<int64_t>(in) - 1;
    // Every stored index is clamped into [0, last], so a tap past either end reads the edge
    // element.
    const auto push = [&](int64_t index, double weight) {
        plan.index.push_back(static_cast<size_t>(std::clamp<int64_t>(index, 0, last)));
        plan.weight.push_back(weight);
    };
    // Drops the taps of the current output outside the axis and renormalises the rest.
    const auto exclude_outside = [&](size_t first, const std::vector<int64_t>& taps) {
        double total = 0;
        for (size_t t = first; t < plan.weight.size(); ++t) {
            if (taps[t - first] < 0 || taps[t - first] > last)
                plan.weight[t] = 0;
            total += plan.weight[t];
        }
        if (total != 0)
            for (size_t t = first; t < plan.weight.size(); ++t)
                plan.weight[t] /= total;
    };
    const bool crop_mode = attrs.coordinate_transformation_mode == Transform::TF_CROP_AND_RESIZE;
    if (crop_mode) {
        // One flag per output, set when tf_crop_and_resize maps that output outside the axis; such
        // outputs get no taps and plan.fill carries the extrapolation value for them.
        plan.filled.assign(out, 0);
        plan.fill = attrs.extrapolation_value;
    }
    const Mode mode = attrs.mode;
    const bool pillow = mode == Mode::BILINEAR_PILLOW || mode == Mode::BICUBIC_PILLOW;
    // Antialias (or a pillow mode) switches linear and cubic to a filter whose width follows the
    // scale; nearest ignores antialias.
    const bool filtered = mode != Mode::NEAREST && (attrs.antialias || pillow);
    // Pillow bicubic always uses -0.5; every other cubic mode takes cube_coeff from the
    // attributes.
    const double a = mode == Mode::BICUBIC_PILLOW ? -0.5 : attrs.cube_coeff;
    // Antialiased taps outside the axis are dropped unless they are to read the edge.
    const bool edge_taps = attrs.outside_taps == Base::OutsideTaps::EDGE && !pillow;
    for (size_t o = 0; o < out; ++o) {
        double x = source_coordinate(attrs.coordinate_transformation_mode, o, scale, in, out, crop);
        // Written as a negated range test so that a NaN coordinate also counts as outside.
        if (crop_mode && !(x >= 0 && x <= static_cast<double>(last))) {
            plan.filled[o] = 1;
            plan.offsets.push_back(plan.index.size());
            continue;
        }
        if (mode == Mode::NEAREST) {
            push(nearest_index(attrs.nearest_mode, x, scale), 1.0);
        } else if (filtered) {
            // The filter widens when downsampling; taps outside the axis are dropped.
            const double stretch = std::min(scale, 1.0);
            const double support = (is_linear(mode) ? 1.0 : 2.0) / stretch;
            auto lo = static_cast<int64_t>(std::ceil(x - support));
            auto hi = static_cast<int64_t>(std::floor(x + support));
            // With outside_taps edge the range is left unclamped, so the outside taps keep their
            // weight and push clamps them onto the edge element.
            if (!edge_taps) {
                lo = std::max<int64_t>(0, lo);
                hi = std::min<int64_t>(last, hi);
            }
            const size_t first = plan.weight.size();
            double total = 0;
            for (int64_t j = lo; j <= hi; ++j) {
                const double d = (static_cast<double>(j) - x) * stretch;
                const double w = is_linear(mode) ? std::max(0.0, 1.0 - std::abs(d)) : cubic_weight(a, d);
                // Zero-weight taps are not stored, which keeps the tap lists short at the filter's
                // ends.
                if (w != 0) {
                    push(j, w);
                    total += w;
                }
            }
            if (total != 0)
                for (size_t t = first; t < plan.weight.size(); ++t)
                    plan.weight[t] /= total;
        } else if (is_linear(mode)) {
            // Plain linear clamps the coordinate first, so outputs beyond the ends copy the edge
            // value. x 1.25 gives weight 0.75 on index 1 and 0.25 on index 2; at x = last, f is 0
            // and only one tap is stored.
            x = std::clamp(x, 0.0, static_cast<double>(last));
            const auto i0 = static_cast<int64_t>(std::floor(x));
            const double f = x - static_cast<double>(i0);
            push(i0, 1.0 - f);
            if (f > 0)
                push(i0 + 1, f);
        } else {
            // Plain cubic always takes the four neighbours i0 - 1 .. i0 + 2 at distances k - t.
            // Clamped neighbours repeat the edge value unless outside_taps is exclude, which
            // zeroes them and renormalises.
            const auto i0 = static_cast<int64_t>(std::floor(x));
            const double t = x - static_cast<double>(i0);
            const size_t first = plan.weight.size();
            for (int64_t k = -1; k <= 2; ++k)
                push(i0 + k, cubic_weight(a, static_cast<double>(k) - t));
            if (attrs.outside_taps == Base::OutsideTaps::EXCLUDE)
                exclude_outside(first, {i0 - 1, i0, i0 + 1, i0 + 2});
        }
        plan.offsets.push_back(plan.index.size());
    }
    // An empty filled vector is the sign that no output needs the extrapolation value;
    // resample_plans and evaluate_interpolate test for that.
    if (std::none_of(plan.filled.begin(), plan.filled.end(), [](char f) { return f != 0; }))
        plan.filled.clear();
    return plan;
}

// The one scale of the listed axes under a keep_aspect_ratio_policy other than "stretch": the
// smallest ("not_larger") or largest ratio of size to length; axes of length 0 do not count.
double aspect_scale(Base::AspectRatioPolicy policy, const std::vector<int64_t>& sizes,
                    const std::vector<int64_t>& lengths) {
    // For example, sizes {200, 300} over lengths {100, 100} give 2 under not_larger and 3 under
    // not_smaller. If every length is 0, the scale defaults to 1.
    std::optional<double> scale;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (lengths[i] == 0)
            continue;
        const double ratio = static_cast<double>(sizes[i]) / static_cast<double>(lengths[i]);
        if (!scale || (policy == Base::AspectRatioPolicy::NOT_LARGER ? ratio < *scale : ratio > *scale))
            scale = ratio;
    }
    return scale.value_or(1.0);
}

// Rounds half up: scale 1.5 on length 3 gives floor(4.5 + 0.5) = 5.
int64_t aspect_length(double scale, int64_t length) {
    return static_cast<int64_t>(std::floor(scale * static_cast<double>(length) + 0.5));
}

// `src` of `shape` into the interior of zero-filled `dst` of `padded` (row-major, last axis
// contiguous).
template <class T>
void pad(const T* src, const Shape& shape, const std::vector<size_t>& pads_begin, const Shape& padded, T* dst) {
    // The whole destination is zeroed first, so the padding needs no separate pass and only the
    // interior rows are copied.
    std::fill_n(dst, shape_size(padded), T(0));
    const size_t rank = shape.size();
    // A scalar has a single element and no rows, so it is copied directly; a shape holding zero
    // elements returns here, before the division by a possibly zero row length.
    if (rank == 0)
        dst[0] = src[0];
    if (rank == 0 || shape_size(shape) == 0)
        return;
    const size_t row = shape[rank - 1];
    std::vector<size_t> index(rank - 1, 0);
    const size_t rows = shape_size(shape) / row;
    for (size_t r = 0; r < rows; ++r) {
        // Builds the destination offset of a row Horner-style, shifting each outer index by its
        // front pad. Example: shape {2, 3}, pads_begin {1, 1}, padded {4, 5}: row 0 starts at (0 +
        // 1) * 5 + 1 = 6 and row 1 at (1 + 1) * 5 + 1 = 11.
        size_t offset = 0;
        for (size_t k = 0; k + 1 < rank; ++k)
            offset = (offset + index[k] + pads_begin[k]) * padded[k + 1];
        std::copy_n(src + r * row, row, dst + offset + pads_begin[rank - 1]);
        // Advances the outer index like an odometer, with the last outer axis moving fastest.
        for (size_t k = rank - 1; k-- > 0;) {
            if (++index[k] < shape[k])
                break;
            index[k] = 0;
        }
    }
}

// Runs the plans axis by axis over `values` of `shape` with `pass` (gather or filter).
template <class T, class Pass>
std::vector<T> resample(std::vector<T> values, Shape shape, const std::vector<std::pair<size_t, reference::AxisPlan>>& plans,
                        size_t unit, Pass&& pass) {
    // Plans come in ascending axis order from axis_plans. After each pass the axis takes its
    // output length, so the outer and inner sizes of later passes see the data already resized.
    for (const auto& [axis, plan] : plans) {
        const size_t outer = shape_size(Shape(shape.begin(), shape.begin() + axis));
        // unit widens every element into that many contiguous values, which lets the byte path
        // move whole elements of any width.
        const size_t inner = shape_size(Shape(shape.begin() + axis + 1, shape.end())) * unit;
        std::vector<T> next(outer * plan.out * inner);
        pass(values.data(), next.data(), outer, inner, plan);
        values.swap(next);
        shape[axis] = plan.out;
    }
    return values;
}

}  // namespace

// --- InterpolateBase ---------------------------------------------------------------------------

namespace util {

InterpolateBase::InterpolateBase(const OutputVector& args, const InterpolateAttrs& attrs) : Op(args), m_attrs(attrs) {}

InterpolateBase::~InterpolateBase() = default;

// These names are the serialized attribute keys, and the enum fields go through the EnumNames
// tables above.
bool InterpolateBase::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("mode", m_attrs.mode);
    visitor.on_attribute("shape_calculation_mode", m_attrs.shape_calculation_mode);
    visitor.on_attribute("coordinate_transformation_mode", m_attrs.coordinate_transformation_mode);
    visitor.on_attribute("nearest_mode", m_attrs.nearest_mode);
    visitor.on_attribute("antialias", m_attrs.antialias);
    visitor.on_attribute("pads_begin", m_attrs.pads_begin);
    visitor.on_attribute("pads_end", m_attrs.pads_end);
    visitor.on_attribute("cube_coeff", m_attrs.cube_coeff);
    visitor.on_attribute("outside_taps", m_attrs.outside_taps);
    visitor.on_attribute("keep_aspect_ratio_policy", m_attrs.keep_aspect_ratio_policy);
    visitor.on_attribute("extrapolation_value", m_attrs.extrapolation_value);
    return true;
}

// Each argument is an input index, and an index at or past the input count is skipped; the
// versions pass such an index for inputs that they lack or that the mode leaves unread.
void InterpolateBase::check_inputs(size_t sizes_input, size_t scales_input, size_t axes_input) const {
    const auto& data_type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, data_type.is_dynamic() || data_type.is_real() || data_type.is_integral_number(),
                          "The data must be of a numeric element type; got ", data_type, ".");
    const auto check = [&](size_t input, bool integral, const char* name) {
        if (input >= get_input_size())
            return;
        const auto& type = get_input_element_type(input);
        NODE_VALIDATION_CHECK(this, type.is_dynamic() || (integral ? type.is_integral_number() : type.is_real()),
                              "The ", name, " input must be of ", integral ? "an integer" : "a real",
                              " element type; got ", type, ".");
        NODE_VALIDATION_CHECK(this, get_input_partial_shape(input).rank().compatible(1), "The ", name,
                              " input must be 1-D; got shape ", get_input_partial_shape(input), ".");
    };
    check(sizes_input, true, "sizes");
    check(scales_input, false, "scales");
    check(axes_input, true, "axes");
}

// The output starts as the data plus the pads on every axis; each listed axis is then replaced by
// its target length. Axes given but not constant leave only the rank known.
PartialShape InterpolateBase::interpolated_shape(const PartialShape& data, Targets targets) const {
    if (data.rank().is_dynamic())
        return PartialShape::dynamic();
    const size_t rank = data.size();
    auto pads_begin = m_attrs.pads_begin, pads_end = m_attrs.pads_end;
    for (auto* pads : {&pads_begin, &pads_end}) {
        // Empty pads mean zero on every axis; any other count must match the rank.
        if (pads->empty())
            pads->assign(rank, 0);
        NODE_VALIDATION_CHECK(this, pads->size() == rank, "The pads need one value per axis of the data (", data,
                              "); got ", pads->size(), ".");
    }
    PartialShape out = data;
    for (size_t i = 0; i < rank; ++i)
        out[i] = data[i] + Dimension(static_cast<int64_t>(pads_begin[i] + pads_end[i]));

    std::vector<int64_t> axes;
    if (!targets.axes_given) {
        for (size_t i = 0; i < rank; ++i)
            axes.push_back(static_cast<int64_t>(i));
    } else if (!targets.axes) {
        return PartialShape::dynamic(Dimension(static_cast<int64_t>(rank)));
    } else {
        std::set<int64_t> seen;
        for (int64_t axis : *targets.axes) {
            const auto r = static_cast<int64_t>(rank);
            NODE_VALIDATION_CHECK(this, axis >= -r && axis < r, "The axis ", axis, " is out of the range [", -r, ", ",
                                  r - 1, "].");
            // Negative axes count from the end, so -1 on rank 4 is axis 3; duplicates are refused
            // after this normalisation.
            axis = axis < 0 ? axis + r : axis;
            NODE_VALIDATION_CHECK(this, seen.insert(axis).second, "The axes repeat axis ", axis, ".");
            axes.push_back(axis);
        }
    }

    const bool sizes_mode = m_attrs.shape_calculation_mode == ShapeCalcMode::SIZES;
    // When the target values are unknown, their count is taken as the number of axes, so this
    // check passes and the lengths become dynamic below.
    const size_t given = sizes_mode ? (targets.sizes ? targets.sizes->size() : axes.size())
                                    : (targets.scales ? targets.scales->size() : axes.size());
    NODE_VALIDATION_CHECK(this, given == axes.size(), "The ", sizes_mode ? "sizes" : "scales", " input holds ", given,
                          " values for ", axes.size(), " axes.");
    // Under not_larger or not_smaller the given sizes only pick one common scale, so a listed
    // length can differ from its size. Unknown sizes or any dynamic listed length make every
    // listed axis dynamic.
    if (sizes_mode && m_attrs.keep_aspect_ratio_policy != AspectRatioPolicy::STRETCH) {
        // One scale for every listed axis: known only with every listed length.
        std::vector<int64_t> lengths;
        for (const int64_t axis : axes)
            lengths.push_back(out[axis].is_static() ? out[axis].get_length() : -1);
        const bool known = targets.sizes && std::all_of(lengths.begin(), lengths.end(), [](int64_t n) { return n >= 0; });
        const double scale = known ? aspect_scale(m_attrs.keep_aspect_ratio_policy, *targets.sizes, lengths) : 0;
        for (size_t i = 0; i < axes.size(); ++i)
            out[axes[i]] = known ? Dimension(aspect_length(scale, lengths[i])) : Dimension::dynamic();
        return out;
    }
    for (size_t i = 0; i < axes.size(); ++i) {
        Dimension& length = out[axes[i]];
        if (sizes_mode && targets.sizes) {
            const int64_t size = (*targets.sizes)[i];
            NODE_VALIDATION_CHECK(this, size >= 0, "The sizes input holds a negative length: ", size, ".");
            length = Dimension(size);
        } else if (!sizes_mode && targets.scales) {
            const double scale = (*targets.scales)[i];
            NODE_VALIDATION_CHECK(this, scale > 0, "The scales input holds a scale that is not positive: ", scale, ".");
            // Both bounds of an interval length are scaled: [10, 20] with scale 0.7 becomes [7,
            // 14]. An unbounded upper end, reported as a negative maximum, stays unbounded.
            const auto scaled = [scale](int64_t n) {
                return static_cast<int64_t>(std::floor(static_cast<double>(n) * scale + scale_epsilon));
            };
            const int64_t hi = length.get_max_length();
            length = Dimension(scaled(length.get_min_length()), hi < 0 ? -1 : scaled(hi));
        } else {
            length = Dimension::dynamic();
        }
    }
    return out;
}

// Works on the padded shape, and every target is required here: sizes, scales and roi are
// dereferenced without checks against absence.
InterpolateBase::AxisPlans InterpolateBase::axis_plans(const Shape& padded, const Shape& out_shape,
                                                       const Targets& targets) const {
    // Scales come from the input or from the lengths.
    AxisPlans plans;
    const size_t rank = padded.size();
    const bool sizes_mode = m_attrs.shape_calculation_mode == ShapeCalcMode::SIZES;
    std::optional<double> common_scale;
    if (sizes_mode && m_attrs.keep_aspect_ratio_policy != AspectRatioPolicy::STRETCH) {
        std::vector<int64_t> lengths;
        for (size_t k = 0; k < targets.sizes->size(); ++k) {
            const int64_t axis = targets.axes_given ? (*targets.axes)[k] : static_cast<int64_t>(k);
            // Reads the padded length of each listed axis, normalising a negative axis, so that
            // the common scale matches what interpolated_shape used for the output shape.
            lengths.push_back(static_cast<int64_t>(padded[static_cast<size_t>(axis < 0 ? axis + static_cast<int64_t>(rank) : axis)]));
        }
        common_scale = aspect_scale(m_attrs.keep_aspect_ratio_policy, *targets.sizes, lengths);
    }
    const bool crop = m_attrs.coordinate_transformation_mode == CoordinateTransformMode::TF_CROP_AND_RESIZE;
    const size_t listed_count = targets.axes_given ? targets.axes->size() : rank;
    NODE_VALIDATION_CHECK(this, !crop || (targets.roi && targets.roi->size() == 2 * listed_count),
                          "tf_crop_and_resize needs a roi of ", 2 * listed_count, " values (a start and an end per axis).");
    for (size_t i = 0; i < rank; ++i) {
        int64_t listed = -1;
        if (!targets.axes_given) {
            listed = static_cast<int64_t>(i);
        } else {
            // Finds the position k of axis i in the axes input, accepting both the plain and the
            // negative form; k then selects the scale and the roi pair.
            for (size_t k = 0; k < targets.axes->size(); ++k) {
                const int64_t axis = (*targets.axes)[k];
                if (axis == static_cast<int64_t>(i) || axis + static_cast<int64_t>(rank) == static_cast<int64_t>(i))
                    listed = static_cast<int64_t>(k);
            }
        }
        // Axes that are not listed keep their length and get no plan; an empty input or output
        // axis has nothing to resample.
        if (listed < 0 || padded[i] == 0 || out_shape[i] == 0)
            continue;
        const auto k = static_cast<size_t>(listed);
        // In sizes mode without a common scale the scale is the length ratio, e.g. padded 4 and
        // output 6 give 1.5.
        const double scale = common_scale ? *common_scale
                             : sizes_mode ? static_cast<double>(out_shape[i]) / static_cast<double>(padded[i])
                                          : (*targets.scales)[k];
        // The roi holds every start first, then every end: axis k's crop is roi[k] and
        // roi[listed_count + k].
        const Crop axis_crop = crop ? Crop{(*targets.roi)[k], (*targets.roi)[listed_count + k]} : Crop{};
        auto plan = plan_axis(m_attrs, padded[i], out_shape[i], scale, axis_crop);
        // A plan that reports identity() is left out, so resample makes no pass for that axis.
        if (!plan.identity())
            plans.emplace_back(i, std::move(plan));
    }
    return plans;
}

// Fills out_shape and the plans for the unpadded data and reports whether they can be used alone.
// It returns false when there are no inputs or any pad is non-zero, and its result is false when
// some output of a plan needs the extrapolation value.
bool InterpolateBase::resample_plans(const TensorVector& inputs, Shape& out_shape, AxisPlans& plans) const {
    const auto padding = [](const std::vector<size_t>& pads) {
        return std::any_of(pads.begin(), pads.end(), [](size_t p) { return p != 0; });
    };
    if (inputs.empty() || padding(m_attrs.pads_begin) || padding(m_attrs.pads_end))
        return false;
    const Targets targets = read_targets(inputs);
    out_shape = interpolated_shape(inputs[0].get_shape(), targets).get_shape();
    plans = axis_plans(inputs[0].get_shape(), out_shape, targets);
    return std::all_of(plans.begin(), plans.end(), [](const auto& plan) { return plan.second.filled.empty(); });
}

bool InterpolateBase::evaluate_interpolate(TensorVector& outputs, const Tensor& data, Targets targets) const {
    const element::Type& type = data.get_element_type();
    const Shape& in_shape = data.get_shape();
    const Shape out_shape = interpolated_shape(in_shape, targets).get_shape();
    const size_t rank = in_shape.size();
    // Empty pads mean zero; pads_end is treated the same way on the next lines.
    const auto pads_begin = m_attrs.pads_begin.empty() ? std::vector<size_t>(rank, 0) : m_attrs.pads_begin;
    Shape padded = in_shape;
    for (size_t i = 0; i < rank; ++i)
        padded[i] += pads_begin[i] + (m_attrs.pads_end.empty() ? 0 : m_attrs.pads_end[i]);

    const auto plans = axis_plans(padded, out_shape, targets);

    // The output is shaped before the empty check, so a zero-element result still carries its
    // shape.
    qx::prepare_output(outputs[0], type, out_shape);
    if (shape_size(out_shape) == 0)
        return true;
    const bool filled = std::any_of(plans.begin(), plans.end(), [](const auto& p) { return !p.second.filled.empty(); });
    // Plans with filled outputs go to the filter path below, which receives plan.fill with the
    // plan.
    if (m_attrs.mode == InterpolateMode::NEAREST && !filled) {
        // Nearest copies elements: bytes of any element type, the element's bytes as a last axis.
        const size_t unit = type.size();
        Tensor source = data;
        // pad reads the raw buffer row by row, so a non-contiguous tensor is first copied into a
        // dense one.
        if (!data.is_continuous()) {
            source = Tensor(type, in_shape);
            data.copy_to(source);
        }
        Shape byte_shape = in_shape, byte_padded = padded;
        byte_shape.push_back(unit);
        byte_padded.push_back(unit);
        auto byte_pads = pads_begin;
        byte_pads.push_back(0);
        std::vector<uint8_t> values(shape_size(byte_padded));
        pad(static_cast<const uint8_t*>(source.data()), byte_shape, byte_pads, byte_padded, values.data());
        values = resample(std::move(values), padded, plans, unit, reference::gather_axis<uint8_t>);
        std::memcpy(outputs[0].data(), values.data(), values.size());
        return true;
    }
    // Filters in T, float or double. For integral data the results are rounded with nearbyint,
    // which follows the current rounding mode (to nearest even by default), before they are stored
    // through eval::Output.
    const auto compute = [&](auto zero) {
        using T = decltype(zero);
        eval::Input<T> in(data);
        std::vector<T> values(shape_size(padded));
        pad(in.data(), in_shape, pads_begin, padded, values.data());
        values = resample(std::move(values), padded, plans, 1, reference::filter_axis<T>);
        eval::Output<T> out(outputs[0]);
        if (type.is_integral_number())
            std::transform(values.begin(), values.end(), values.begin(), [](T v) { return std::nearbyint(v); });
        std::copy(values.begin(), values.end(), out.data());
        out.commit();
    };
    // 64-bit types are filtered in double, which keeps more of their precision than float; every
    // other type uses float.
    if (type == element::f64 || type == element::i64 || type == element::u64)
        compute(double{});
    else
        compute(float{});
    return true;
}

}  // namespace util

namespace {

// Shared by has_evaluate and evaluate of both versions: every real or integral data type can be
// evaluated.
bool interpolate_evaluable(const element::Type& type) {
    return type.is_real() || type.is_integral_number();
}

}  // namespace

// --- Interpolate v4 ----------------------------------------------------------------------------

namespace v4 {

Interpolate::Interpolate(const Output<Node>& image,
                         const Output<Node>& output_shape,
                         const Output<Node>& scales,
                         const Output<Node>& axes,
                         const InterpolateAttrs& attrs)
    : InterpolateBase({image, output_shape, scales, axes}, attrs) {
    constructor_validate_and_infer_types();
}

Interpolate::Interpolate(const Output<Node>& image,
                         const Output<Node>& output_shape,
                         const Output<Node>& scales,
                         const InterpolateAttrs& attrs)
    : InterpolateBase({image, output_shape, scales}, attrs) {
    constructor_validate_and_infer_types();
}

Interpolate::~Interpolate() = default;

// Inputs: 0 data, 1 sizes, 2 scales and an optional 3 axes. Both sizes and scales are present, but
// only the one that the shape calculation mode names is read.
void Interpolate::validate_and_infer_types() {
    const size_t inputs = get_input_size();
    NODE_VALIDATION_CHECK(this, inputs == 3 || inputs == 4, "Interpolate takes three or four inputs; it has ", inputs,
                          ".");
    // Pillow modes and tf_crop_and_resize are refused here, so plan_axis never sees them for this
    // version and no roi is ever read.
    NODE_VALIDATION_CHECK(this, m_attrs.mode != InterpolateMode::BILINEAR_PILLOW &&
                                    m_attrs.mode != InterpolateMode::BICUBIC_PILLOW,
                          "The modes bilinear_pillow and bicubic_pillow need Interpolate of version 11.");
    NODE_VALIDATION_CHECK(this, m_attrs.coordinate_transformation_mode != CoordinateTransformMode::TF_CROP_AND_RESIZE,
                          "tf_crop_and_resize needs Interpolate of version 11 and its roi input.");
    check_inputs(1, 2, 3);
    Targets targets;
    // Without the axes input every axis is listed in order. A non-constant input yields no value,
    // and interpolated_shape then leaves the affected lengths dynamic.
    targets.axes_given = inputs == 4;
    if (targets.axes_given)
        targets.axes = util::constant_integers(*this, 3);
    if (m_attrs.shape_calculation_mode == ShapeCalcMode::SIZES)
        targets.sizes = util::constant_integers(*this, 1);
    else
        targets.scales = util::constant_reals(*this, 2);
    set_output_type(0, get_input_element_type(0), interpolated_shape(get_input_partial_shape(0), targets));
}

std::shared_ptr<Node> Interpolate::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 3 || inputs.size() == 4, "Interpolate takes three or four inputs; ",
                          inputs.size(), " given.");
    if (inputs.size() == 4)
        return std::make_shared<Interpolate>(inputs[0], inputs[1], inputs[2], inputs[3], m_attrs);
    return std::make_shared<Interpolate>(inputs[0], inputs[1], inputs[2], m_attrs);
}

bool Interpolate::has_evaluate() const {
    return interpolate_evaluable(get_input_element_type(0));
}

// Returns false instead of failing for a wrong input or output count or an element type outside
// interpolate_evaluable.
bool Interpolate::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if ((inputs.size() != 3 && inputs.size() != 4) || outputs.size() != 1 ||
        !interpolate_evaluable(inputs[0].get_element_type()))
        return false;
    return evaluate_interpolate(outputs, inputs[0], read_targets(inputs));
}

// Evaluation reads the same inputs that validate_and_infer_types read as constants.
InterpolateBase::Targets Interpolate::read_targets(const TensorVector& inputs) const {
    Targets targets;
    targets.axes_given = inputs.size() == 4;
    if (targets.axes_given)
        targets.axes = eval::read_integers(inputs[3]);
    if (m_attrs.shape_calculation_mode == ShapeCalcMode::SIZES)
        targets.sizes = eval::read_integers(inputs[1]);
    else
        targets.scales = eval::read_reals(inputs[2]);
    return targets;
}

}  // namespace v4

// --- Interpolate v11 ---------------------------------------------------------------------------

namespace v11 {

Interpolate::Interpolate(const Output<Node>& image,
                         const Output<Node>& scales_or_sizes,
                         const Output<Node>& axes,
                         const InterpolateAttrs& attrs)
    : InterpolateBase({image, scales_or_sizes, axes}, attrs) {
    constructor_validate_and_infer_types();
}

Interpolate::Interpolate(const Output<Node>& image, const Output<Node>& scales_or_sizes, const InterpolateAttrs& attrs)
    : InterpolateBase({image, scales_or_sizes}, attrs) {
    constructor_validate_and_infer_types();
}

Interpolate::Interpolate(const Output<Node>& image,
                         const Output<Node>& scales_or_sizes,
                         const Output<Node>& axes,
                         const Output<Node>& roi,
                         const InterpolateAttrs& attrs)
    : InterpolateBase({image, scales_or_sizes, axes, roi}, attrs) {
    constructor_validate_and_infer_types();
}

Interpolate::~Interpolate() = default;

// Inputs: 0 data, 1 sizes or scales, then optional 2 axes and 3 roi. A roi is required by
// tf_crop_and_resize and allowed only with it, so crop mode always has four inputs.
void Interpolate::validate_and_infer_types() {
    const size_t inputs = get_input_size();
    NODE_VALIDATION_CHECK(this, inputs >= 2 && inputs <= 4, "Interpolate takes two to four inputs; it has ", inputs,
                          ".");
    const bool crop = m_attrs.coordinate_transformation_mode == CoordinateTransformMode::TF_CROP_AND_RESIZE;
    NODE_VALIDATION_CHECK(this, crop == (inputs == 4), crop ? "tf_crop_and_resize needs the axes and roi inputs."
                                                            : "A roi input serves tf_crop_and_resize only.");
    const bool sizes_mode = m_attrs.shape_calculation_mode == ShapeCalcMode::SIZES;
    // The input that the mode does not read is given the index `inputs`, one past the last input,
    // so check_inputs skips it; with two inputs the axes check at index 2 is skipped as well.
    check_inputs(sizes_mode ? 1 : inputs, sizes_mode ? inputs : 1, 2);
    if (crop) {
        const auto& roi_type = get_input_element_type(3);
        NODE_VALIDATION_CHECK(this, roi_type.is_dynamic() || roi_type.is_real(),
                              "The roi input must be of a real element type; got ", roi_type, ".");
        NODE_VALIDATION_CHECK(this, get_input_partial_shape(3).rank().compatible(1),
                              "The roi input must be 1-D; got shape ", get_input_partial_shape(3), ".");
    }
    Targets targets;
    // With two inputs every axis is listed; with a roi, axis_plans requires two roi values per
    // listed axis.
    targets.axes_given = inputs >= 3;
    if (targets.axes_given)
        targets.axes = util::constant_integers(*this, 2);
    if (sizes_mode)
        targets.sizes = util::constant_integers(*this, 1);
    else
        targets.scales = util::constant_reals(*this, 1);
    set_output_type(0, get_input_element_type(0), interpolated_shape(get_input_partial_shape(0), targets));
}

// Picks the constructor by input count, so a clone keeps the same inputs in the same roles.
std::shared_ptr<Node> Interpolate::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() >= 2 && inputs.size() <= 4, "Interpolate takes two to four inputs; ",
                          inputs.size(), " given.");
    if (inputs.size() == 4)
        return std::make_shared<Interpolate>(inputs[0], inputs[1], inputs[2], inputs[3], m_attrs);
    if (inputs.size() == 3)
        return std::make_shared<Interpolate>(inputs[0], inputs[1], inputs[2], m_attrs);
    return std::make_shared<Interpolate>(inputs[0], inputs[1], m_attrs);
}

bool Interpolate::has_evaluate() const {
    return interpolate_evaluable(get_input_element_type(0));
}

bool Interpolate::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() < 2 || inputs.size() > 4 || outputs.size() != 1 ||
        !interpolate_evaluable(inputs[0].get_element_type()))
        return false;
    return evaluate_interpolate(outputs, inputs[0], read_targets(inputs));
}

// Unlike version 4, sizes and scales come from the same input 1; which reader is used depends only
// on the shape calculation mode.
InterpolateBase::Targets Interpolate::read_targets(const TensorVector& inputs) const {
    Targets targets;
    targets.axes_given = inputs.size() >= 3;
    if (targets.axes_given)
        targets.axes = eval::read_integers(inputs[2]);
    if (inputs.size() == 4)
        targets.roi = eval::read_reals(inputs[3]);
    if (m_attrs.shape_calculation_mode == ShapeCalcMode::SIZES)
        targets.sizes = eval::read_integers(inputs[1]);
    else
        targets.scales = eval::read_reals(inputs[1]);
    return targets;
}

}  // namespace v11
}  // namespace op
}  // namespace qx

QX_REGISTER_OPERATION(qx::op::v4::Interpolate, 4);
QX_REGISTER_OPERATION(qx::op::v11::Interpolate, 11);
