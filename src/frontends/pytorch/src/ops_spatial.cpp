// Translators that work over the spatial axes of images and volumes: adaptive pooling, resizing
// (interpolate), padding, rolling and flipping.
//
// Adaptive pooling to any output size is one product or one masked maximum over the flattened
// spatial axes: output cell o reads the input cells whose coordinate on every axis k lies in
// [floor(o_k L_k / n_k), ceil((o_k + 1) L_k / n_k)), torch's windows. The membership matrix is
// built from the input's sizes at run time, so spatial sizes stay dynamic.
#include <limits>

#include "quorvix/op/add.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/floor_mod.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/greater_eq.hpp"
#include "quorvix/op/interpolate.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/logical_and.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/pad.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/topk.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translators.hpp"

namespace qx::frontend::pytorch {
namespace {

size_t spatial_axes(const NodeContext& ctx, const Output<Node>& x) {
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static() && rank.get_length() > 2, ctx.where(),
                                  ": the input needs a batch, channels and a known rank");
    return static_cast<size_t>(rank.get_length()) - 2;
}

Output<Node> length_of(const Output<Node>& x, int64_t axis) {
    return std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x), i64_scalar(axis), i64_scalar(0));
}

// The windows of one axis of length `length` pooled to `n` cells: member[o, l] says whether
// input cell l belongs to output cell o; count[o] is the window's size.
struct Windows {
    Output<Node> member, count;
};

Windows windows(const Output<Node>& length, int64_t n) {
    const auto cells = i64_const([n] {
        std::vector<int64_t> v(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            v[static_cast<size_t>(i)] = i;
        return v;
    }());
    const auto scaled = [&](const Output<Node>& o) { return std::make_shared<op::v1::Multiply>(o, length); };
    const auto begin = std::make_shared<op::v1::Divide>(scaled(cells), i64_scalar(n), true);
    const auto next = std::make_shared<op::v1::Add>(cells, i64_scalar(1));
    const auto end = std::make_shared<op::v1::Divide>(
        std::make_shared<op::v1::Add>(scaled(next), i64_scalar(n - 1)), i64_scalar(n), true);
    const auto positions = std::make_shared<op::v0::Unsqueeze>(
        std::make_shared<op::v4::Range>(i64_scalar(0), length, i64_scalar(1), element::i64), i64_scalar(0));
    const auto column = [](const Output<Node>& v) { return std::make_shared<op::v0::Unsqueeze>(v, i64_scalar(1)); };
    const auto member = std::make_shared<op::v1::LogicalAnd>(
        std::make_shared<op::v1::GreaterEqual>(positions, column(begin)),
        std::make_shared<op::v1::Less>(positions, column(end)));
    return {member, std::make_shared<op::v1::Subtract>(end, begin)};
}

// Axis k of `rank` pooled axes placed for the outer product [n_0 .. n_r-1, L_0 .. L_r-1].
Output<Node> placed(const Output<Node>& matrix, size_t k, size_t rank, int64_t n) {
    std::vector<int64_t> shape(2 * rank, 1);
    shape[k] = n;
    shape[rank + k] = -1;
    return std::make_shared<op::v1::Reshape>(matrix, i64_const(shape), false);
}

// The input's spatial cells as one axis: [N, C, L_0 * .. * L_r-1].
Output<Node> flat_cells(const Output<Node>& x) {
    return std::make_shared<op::v1::Reshape>(x, i64_const({0, 0, -1}), true);
}

// [N, C, P] back to [N, C, n_0, .., n_r-1].
Output<Node> unflat_cells(const Output<Node>& y, const std::vector<int64_t>& out) {
    std::vector<int64_t> shape{0, 0};
    shape.insert(shape.end(), out.begin(), out.end());
    return std::make_shared<op::v1::Reshape>(y, i64_const(shape), true);
}

int64_t product(const std::vector<int64_t>& values) {
    int64_t p = 1;
    for (const auto v : values)
        p *= v;
    return p;
}

// The output size of adaptive pooling: one size for every axis, or one for all.
std::vector<int64_t> pooled_sizes(const NodeContext& ctx, size_t rank) {
    auto out = ctx.const_ints(1);
    if (out.size() == 1)
        out.assign(rank, out[0]);
    FRONT_END_OP_CONVERSION_CHECK(out.size() == rank, ctx.where(), ": the output size must match ", rank, " axes");
    return out;
}

// Pooling to one cell per channel is a mean over the spatial axes, and to sizes that divide the
// input's known sizes a plain average pool; other sizes take the product with the windows.
OutputVector adaptive_avg_pool(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const size_t rank = spatial_axes(ctx, x);
    const auto out = pooled_sizes(ctx, rank);
    std::vector<int64_t> axes;
    Shape kernel;
    for (size_t k = 0; k < rank; ++k) {
        axes.push_back(static_cast<int64_t>(k) + 2);
        const auto& d = x.get_partial_shape()[k + 2];
        if (d.is_static() && d.get_length() % out[k] == 0)
            kernel.push_back(static_cast<size_t>(d.get_length() / out[k]));
    }
    if (product(out) == 1)
        return {std::make_shared<op::v1::ReduceMean>(x, i64_const(axes), true)};
    if (kernel.size() == rank) {
        const Shape zeros(rank, 0);
        return {std::make_shared<op::v1::AvgPool>(x, Strides(kernel.begin(), kernel.end()), zeros, zeros, kernel, true)};
    }
    const auto type = x.get_element_type();
    Output<Node> weights;  // [n_0 .. , L_0 ..]: 1 / window size inside each window
    for (size_t k = 0; k < rank; ++k) {
        const auto w = windows(length_of(x, static_cast<int64_t>(k) + 2), out[k]);
        const auto share = std::make_shared<op::v1::Divide>(
            as_type(w.member, type), as_type(std::make_shared<op::v0::Unsqueeze>(w.count, i64_scalar(1)), type));
        const auto p = placed(share, k, rank, out[k]);
        weights = k == 0 ? p : std::make_shared<op::v1::Multiply>(weights, p)->output(0);
    }
    const auto matrix = std::make_shared<op::v1::Reshape>(weights, i64_const({product(out), -1}), false);
    const auto y = std::make_shared<op::v0::MatMul>(flat_cells(x), matrix, false, true);
    return {unflat_cells(y, out)};
}

// Values and the flat spatial index of each maximum, as torch gives them.
OutputVector adaptive_max_pool(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const size_t rank = spatial_axes(ctx, x);
    const auto out = pooled_sizes(ctx, rank);
    Output<Node> inside;
    for (size_t k = 0; k < rank; ++k) {
        const auto p = placed(windows(length_of(x, static_cast<int64_t>(k) + 2), out[k]).member, k, rank, out[k]);
        inside = k == 0 ? p : std::make_shared<op::v1::LogicalAnd>(inside, p)->output(0);
    }
    const auto mask = std::make_shared<op::v1::Reshape>(inside, i64_const({product(out), -1}), false);
    const auto lowest = as_type(op::v0::Constant::create(element::f64, Shape{}, {-std::numeric_limits<double>::infinity()}),
                                x.get_element_type());
    const auto candidates = std::make_shared<op::v1::Select>(
        mask, std::make_shared<op::v0::Unsqueeze>(flat_cells(x), i64_scalar(2)), lowest);
    const auto top = std::make_shared<op::v11::TopK>(candidates, i64_scalar(1), -1, op::TopKMode::MAX,
                                                     op::TopKSortType::SORT_VALUES, element::i64);
    const auto cells = [&](const Output<Node>& v) {
        return unflat_cells(std::make_shared<op::v15::Squeeze>(v, i64_const({-1})), out);
    };
    return {cells(top->output(0)), cells(top->output(1))};
}

// Circular padding wraps around: the axis's last `before` cells in front, its first `after`
// cells behind (negative pads crop).
Output<Node> circular_pad(const Output<Node>& x, const std::vector<int64_t>& begin, const std::vector<int64_t>& end) {
    Output<Node> y = x;
    for (size_t axis = 0; axis < begin.size(); ++axis) {
        if (begin[axis] == 0 && end[axis] == 0)
            continue;
        const auto a = i64_const({static_cast<int64_t>(axis)});
        const auto part = [&](int64_t from, int64_t to) {
            return std::make_shared<op::v8::Slice>(y, i64_const({from}), i64_const({to}), i64_const({1}), a)->output(0);
        };
        const int64_t lo = begin[axis], hi = end[axis];
        const auto body = part(lo < 0 ? -lo : 0, hi < 0 ? hi : INT64_MAX);
        OutputVector parts;
        if (lo > 0)
            parts.push_back(part(-lo, INT64_MAX));
        parts.push_back(body);
        if (hi > 0)
            parts.push_back(part(0, hi));
        y = std::make_shared<op::v0::Concat>(parts, static_cast<int64_t>(axis));
    }
    return y;
}

using Attrs = op::v11::Interpolate::InterpolateAttrs;
using Mode = op::util::InterpolateBase::InterpolateMode;
using Transform = op::util::InterpolateBase::CoordinateTransformMode;

// upsample_*(input, output_size, [align_corners,] scale_factors): Interpolate over the spatial
// axes, to the given sizes or by the given factors (torch then maps coordinates by the factor).
// Antialiased, the filter widens by the factor when shrinking; torch's antialiased cubic
// filter has the coefficient -0.5.
OutputVector upsample(const NodeContext& ctx, Mode mode, bool exact_nearest = false, bool antialias = false) {
    const auto x = ctx.input(0);
    const size_t rank = spatial_axes(ctx, x);
    const bool nearest = mode == Mode::NEAREST;
    const size_t scales_index = nearest ? 2 : 3;
    Attrs attrs;
    attrs.mode = mode;
    attrs.cube_coeff = antialias ? -0.5 : -0.75;
    attrs.antialias = antialias;
    if (nearest) {
        attrs.coordinate_transformation_mode = exact_nearest ? Transform::HALF_PIXEL : Transform::ASYMMETRIC;
        attrs.nearest_mode = exact_nearest ? op::util::InterpolateBase::NearestMode::ROUND_PREFER_CEIL
                                           : op::util::InterpolateBase::NearestMode::FLOOR;
    } else {
        attrs.coordinate_transformation_mode = ctx.const_bool(2, false) ? Transform::ALIGN_CORNERS : Transform::HALF_PIXEL;
    }
    std::vector<int64_t> axes;
    for (size_t k = 0; k < rank; ++k)
        axes.push_back(static_cast<int64_t>(k) + 2);
    Output<Node> target;
    if (!ctx.input_is_none(1)) {
        attrs.shape_calculation_mode = op::util::InterpolateBase::ShapeCalcMode::SIZES;
        target = as_type(ctx.input(1), element::i64);
    } else {
        FRONT_END_OP_CONVERSION_CHECK(!ctx.input_is_none(scales_index), ctx.where(), ": needs a size or scale factors");
        attrs.shape_calculation_mode = op::util::InterpolateBase::ShapeCalcMode::SCALES;
        target = as_type(ctx.input(scales_index), element::f32);
    }
    return {std::make_shared<op::v11::Interpolate>(x, target, i64_const(axes), attrs)};
}

// The pads of each axis, (before, after) pairs from the last axis backwards in `pad`, as the
// begin and end inputs of Pad: zeros for the leading axes the pairs leave out. Sizes computed
// from the input's shape (as windowed attention pads to whole windows) stay tensors.
std::pair<Output<Node>, Output<Node>> pads_of(const NodeContext& ctx, size_t rank) {
    const auto pad = as_type(ctx.input(1), element::i64);
    const auto& length = pad.get_partial_shape();
    FRONT_END_OP_CONVERSION_CHECK(length.rank().is_static() && length.rank().get_length() == 1 && length[0].is_static(),
                                  ctx.where(), ": the pads must be a list of known length");
    const auto count = static_cast<size_t>(length[0].get_length());
    FRONT_END_OP_CONVERSION_CHECK(count % 2 == 0 && count / 2 <= rank, ctx.where(),
                                  ": pads must come in pairs, at most one for each axis");
    std::vector<int64_t> before, after;
    for (size_t i = count / 2; i-- > 0;) {
        before.push_back(static_cast<int64_t>(2 * i));
        after.push_back(static_cast<int64_t>(2 * i + 1));
    }
    const auto side = [&](const std::vector<int64_t>& positions) -> Output<Node> {
        const auto picked = std::make_shared<op::v8::Gather>(pad, i64_const(positions), i64_scalar(0));
        if (count / 2 == rank)
            return picked;
        return std::make_shared<op::v0::Concat>(OutputVector{i64_const(std::vector<int64_t>(rank - count / 2, 0)), picked}, 0);
    };
    return {side(before), side(after)};
}

// pad(input, pad, mode, value)
OutputVector pad(const NodeContext& ctx, const std::string& mode) {
    const auto x = ctx.input(0);
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": the input's rank must be known");
    const size_t n = static_cast<size_t>(rank.get_length());
    if (mode == "circular") {
        const auto pairs = ctx.const_ints(1);
        std::vector<int64_t> begin(n, 0), end(n, 0);
        for (size_t i = 0; i < pairs.size() / 2 && i < n; ++i) {
            begin[n - 1 - i] = pairs[2 * i];
            end[n - 1 - i] = pairs[2 * i + 1];
        }
        return {circular_pad(x, begin, end)};
    }
    const auto [begin, end] = pads_of(ctx, n);
    if (mode == "constant") {
        const auto value = ctx.input_is_none(3) ? op::v0::Constant::create(element::f64, Shape{}, {0.0})->output(0)
                                                : ctx.input(3);
        return {std::make_shared<op::v12::Pad>(x, begin, end, as_type(value, x.get_element_type()),
                                               op::PadMode::CONSTANT)};
    }
    FRONT_END_OP_CONVERSION_CHECK(mode == "reflect" || mode == "replicate", ctx.where(), ": unknown mode ", mode);
    return {std::make_shared<op::v12::Pad>(x, begin, end, mode == "reflect" ? op::PadMode::REFLECT : op::PadMode::EDGE)};
}

// x rotated by `shift` along `axis`: y[i] = x[(i - shift) mod length].
Output<Node> rolled(const Output<Node>& x, int64_t shift, int64_t axis) {
    const auto length = length_of(x, axis);
    const auto positions = std::make_shared<op::v4::Range>(i64_scalar(0), length, i64_scalar(1), element::i64);
    const auto from = std::make_shared<op::v1::FloorMod>(
        std::make_shared<op::v1::Subtract>(positions, i64_scalar(shift)), length);
    return std::make_shared<op::v8::Gather>(x, from, i64_scalar(axis));
}

// roll(self, shifts, dims): without dims the flattened tensor rolls and keeps its shape.
OutputVector roll(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const auto shifts = ctx.const_ints(1);
    const auto dims = ctx.const_ints(2, {});
    if (dims.empty()) {
        FRONT_END_OP_CONVERSION_CHECK(shifts.size() == 1, ctx.where(), ": one shift rolls the flattened tensor");
        const auto flat = std::make_shared<op::v1::Reshape>(x, i64_const({-1}), false);
        return {std::make_shared<op::v1::Reshape>(rolled(flat, shifts[0], 0), std::make_shared<op::v3::ShapeOf>(x),
                                                  false)};
    }
    FRONT_END_OP_CONVERSION_CHECK(shifts.size() == dims.size(), ctx.where(), ": one shift for each axis");
    Output<Node> y = x;
    for (size_t i = 0; i < dims.size(); ++i)
        y = rolled(y, shifts[i], normalized_axis(ctx, x, dims[i]));
    return {y};
}

// flip(self, dims): each axis read backwards.
OutputVector flip(const NodeContext& ctx) {
    const auto dims = ctx.const_ints(1);
    const std::vector<int64_t> back(dims.size(), -1);
    return {std::make_shared<op::v8::Slice>(ctx.input(0), i64_const(back), i64_const(std::vector<int64_t>(dims.size(), INT64_MIN)),
                                            i64_const(back), i64_const(dims))};
}

}  // namespace

void add_spatial(Translators& t) {
    for (const char* name : {"aten::adaptive_avg_pool1d", "aten::adaptive_avg_pool2d", "aten::adaptive_avg_pool3d"})
        t[name] = adaptive_avg_pool;
    for (const char* name : {"aten::adaptive_max_pool1d", "aten::adaptive_max_pool2d", "aten::adaptive_max_pool3d"})
        t[name] = adaptive_max_pool;
    for (const char* name : {"aten::upsample_nearest1d", "aten::upsample_nearest2d", "aten::upsample_nearest3d"})
        t[name] = [](const NodeContext& ctx) { return upsample(ctx, Mode::NEAREST); };
    for (const char* name :
         {"aten::_upsample_nearest_exact1d", "aten::_upsample_nearest_exact2d", "aten::_upsample_nearest_exact3d"})
        t[name] = [](const NodeContext& ctx) { return upsample(ctx, Mode::NEAREST, true); };
    for (const char* name : {"aten::upsample_linear1d", "aten::upsample_bilinear2d", "aten::upsample_trilinear3d"})
        t[name] = [](const NodeContext& ctx) { return upsample(ctx, Mode::LINEAR_ONNX); };
    t["aten::upsample_bicubic2d"] = [](const NodeContext& ctx) { return upsample(ctx, Mode::CUBIC); };
    t["aten::_upsample_bilinear2d_aa"] = [](const NodeContext& ctx) { return upsample(ctx, Mode::LINEAR_ONNX, false, true); };
    t["aten::_upsample_bicubic2d_aa"] = [](const NodeContext& ctx) { return upsample(ctx, Mode::CUBIC, false, true); };
    t["aten::pad"] = [](const NodeContext& ctx) { return pad(ctx, ctx.string_attribute("mode", "constant")); };
    t["aten::constant_pad_nd"] = [](const NodeContext& ctx) { return pad(ctx, "constant"); };
    for (const char* name : {"aten::reflection_pad1d", "aten::reflection_pad2d", "aten::reflection_pad3d"})
        t[name] = [](const NodeContext& ctx) { return pad(ctx, "reflect"); };
    for (const char* name : {"aten::replication_pad1d", "aten::replication_pad2d", "aten::replication_pad3d"})
        t[name] = [](const NodeContext& ctx) { return pad(ctx, "replicate"); };
    t["aten::roll"] = roll;
    t["aten::flip"] = flip;
}

}  // namespace qx::frontend::pytorch
