// Translators of the normalizations (layer, instance, group, mean-variance, Lp, RMS, LRN), the Lp
// poolings, MaxUnpool, Col2Im, ArgMax/ArgMin and Pad. Group and instance normalization become
// GroupNormalization, LRN becomes LRN, the other normalizations over a set of axes MVN. The rest
// are exact compositions of core operations.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ops_helpers.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/abs.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/col2im.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/floor_mod.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/group_normalization.hpp"
#include "quorvix/op/lrn.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/mvn.hpp"
#include "quorvix/op/pad.hpp"
#include "quorvix/op/power.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reduce_l2.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/scatter_elements_update.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/topk.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

std::vector<int64_t> axes_from(int64_t first, int64_t rank) {
    std::vector<int64_t> axes;
    for (int64_t i = first; i < rank; ++i)
        axes.push_back(i);
    return axes;
}

Output<Node> mvn(const Output<Node>& x, const std::vector<int64_t>& axes, float eps,
                 op::MVNEpsMode mode = op::MVNEpsMode::INSIDE_SQRT) {
    return std::make_shared<op::v6::MVN>(x, i64_const(axes), true, eps, mode);
}

// A per-channel vector [C] shaped to broadcast over [N, C, spatial...] of rank `rank`.
Output<Node> per_channel(const Output<Node>& v, int64_t rank) {
    if (rank <= 2)
        return v;
    return std::make_shared<op::v0::Unsqueeze>(v, i64_const(axes_from(1, rank - 1)));
}

Output<Node> scale_shift(const NodeContext& ctx, Output<Node> y, const Output<Node>& scale, size_t bias_input,
                         int64_t rank) {
    y = std::make_shared<op::v1::Multiply>(y, per_channel(scale, rank));
    if (ctx.has_input(bias_input))
        y = std::make_shared<op::v1::Add>(y, per_channel(ctx.input(bias_input), rank));
    return y;
}

// --- Normalizations ------------------------------------------------------------------------------

// Y = (X - mean) / sqrt(var + eps) * Scale + B over the axes from `axis` on; the optional outputs
// are the mean and 1 / sqrt(var + eps), kept as reduced dimensions.
OutputVector layer_norm(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const int64_t rank = known_rank(ctx, x);
    const auto axes = axes_from(normalized_axis(ctx, ctx.get_int("axis", -1), rank), rank);
    const float eps = ctx.get_float("epsilon", 1e-5f);
    Output<Node> y = std::make_shared<op::v1::Multiply>(mvn(x, axes, eps), ctx.input(1));
    if (ctx.has_input(2))
        y = std::make_shared<op::v1::Add>(y, ctx.input(2));
    if (ctx.node().output_size() < 2)
        return {y};
    const auto mean = std::make_shared<op::v1::ReduceMean>(x, i64_const(axes), true);
    const auto centered = std::make_shared<op::v1::Subtract>(x, mean);
    const auto variance = std::make_shared<op::v1::ReduceMean>(
        std::make_shared<op::v1::Multiply>(centered, centered), i64_const(axes), true);
    const auto inv_std = std::make_shared<op::v1::Divide>(
        scalar_like(x, 1.0),
        std::make_shared<op::v0::Sqrt>(std::make_shared<op::v1::Add>(variance, scalar_like(x, eps))));
    return {y, mean, inv_std};
}

// Instance normalization is group normalization with a group per channel, when the channels are
// known; otherwise an MVN over the spatial axes.
OutputVector instance_norm(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const int64_t rank = known_rank(ctx, x);
    FRONT_END_OP_CONVERSION_CHECK(rank >= 3, ctx.where(), ": the input needs a spatial axis");
    const float eps = ctx.get_float("epsilon", 1e-5f);
    const auto& channels = x.get_partial_shape()[1];
    if (channels.is_static() && channels.get_length() > 0)
        return {std::make_shared<op::v12::GroupNormalization>(x, ctx.input(1), ctx.input(2), channels.get_length(), eps)};
    return {scale_shift(ctx, mvn(x, axes_from(2, rank), eps), ctx.input(1), 2, rank)};
}

// The number of groups of a GroupNormalization, checked against the input's channels.
int64_t group_count(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    known_rank(ctx, x);
    const int64_t groups = ctx.get_int("num_groups", 0);
    FRONT_END_OP_CONVERSION_CHECK(groups > 0, ctx.where(), ": num_groups must be positive, got ", groups);
    const auto& channels = x.get_partial_shape()[1];
    FRONT_END_OP_CONVERSION_CHECK(channels.is_dynamic() || channels.get_length() % groups == 0, ctx.where(),
                                  ": ", channels, " channels do not split into ", groups, " groups");
    return groups;
}

Output<Node> group_norm(const NodeContext& ctx, int64_t groups, const Output<Node>& scale, const Output<Node>& bias) {
    return std::make_shared<op::v12::GroupNormalization>(ctx.input(0), scale, bias, groups, ctx.get_float("epsilon", 1e-5f));
}

// Before operator set 21 scale and bias are per group, each value repeated over the group's
// channels.
OutputVector group_norm_v1(const NodeContext& ctx) {
    const int64_t groups = group_count(ctx);
    const auto& x = ctx.input(0);
    const auto repeated = [&](const Output<Node>& v) -> Output<Node> {
        const auto group_size = std::make_shared<op::v1::Divide>(dim_of(x, 1), i64_scalar(groups));
        const auto target = std::make_shared<op::v0::Concat>(
            OutputVector{i64_const({groups}), std::make_shared<op::v0::Unsqueeze>(group_size, i64_const({0}))}, 0);
        const auto column = std::make_shared<op::v1::Reshape>(v, i64_const({groups, 1}), false);
        return std::make_shared<op::v1::Reshape>(std::make_shared<op::v3::Broadcast>(column, target), i64_const({-1}),
                                                 false);
    };
    return {group_norm(ctx, groups, repeated(ctx.input(1)), repeated(ctx.input(2)))};
}

OutputVector group_norm_v21(const NodeContext& ctx) {
    return {group_norm(ctx, group_count(ctx), ctx.input(1), ctx.input(2))};
}

// (X - mean) / (sqrt(var) + 1e-9) over `axes`.
OutputVector mean_variance_norm(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const int64_t rank = known_rank(ctx, x);
    auto axes = ctx.get_ints("axes", {0, 2, 3});
    for (auto& axis : axes)
        axis = normalized_axis(ctx, axis, rank);
    return {mvn(x, axes, 1e-9f, op::MVNEpsMode::OUTSIDE_SQRT)};
}

// X / ||X||_p along `axis`, p 1 or 2; a line of zeros stays zeros.
OutputVector lp_norm(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto axes = i64_const({normalized_axis(ctx, ctx.get_int("axis", -1), known_rank(ctx, x))});
    const int64_t p = ctx.get_int("p", 2);
    FRONT_END_OP_CONVERSION_CHECK(p == 1 || p == 2, ctx.where(), ": p must be 1 or 2, got ", p);
    Output<Node> norm;
    if (p == 2)
        norm = std::make_shared<op::v4::ReduceL2>(x, axes, true);
    else
        norm = std::make_shared<op::v1::ReduceSum>(std::make_shared<op::v0::Abs>(x), axes, true);
    const auto zero = std::make_shared<op::v1::Equal>(norm, scalar_like(x, 0.0));
    return {std::make_shared<op::v1::Divide>(x, std::make_shared<op::v1::Select>(zero, scalar_like(x, 1.0), norm))};
}

// X / sqrt(mean(X^2) + eps) * scale over the axes from `axis` on.
OutputVector rms_norm(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const int64_t rank = known_rank(ctx, x);
    const auto axes = axes_from(normalized_axis(ctx, ctx.get_int("axis", -1), rank), rank);
    const auto mean_square =
        std::make_shared<op::v1::ReduceMean>(std::make_shared<op::v1::Multiply>(x, x), i64_const(axes), true);
    const auto rms = std::make_shared<op::v0::Sqrt>(
        std::make_shared<op::v1::Add>(mean_square, scalar_like(x, ctx.get_float("epsilon", 1e-5f))));
    return {std::make_shared<op::v1::Multiply>(std::make_shared<op::v1::Divide>(x, rms), ctx.input(1))};
}

// X / (bias + alpha / size * sum of X^2 over `size` neighbouring channels)^beta.
OutputVector lrn(const NodeContext& ctx) {
    const int64_t size = ctx.get_int("size", 0);
    FRONT_END_OP_CONVERSION_CHECK(size > 0, ctx.where(), ": size must be positive, got ", size);
    return {std::make_shared<op::v0::LRN>(ctx.input(0), i64_const({1}), ctx.get_float("alpha", 1e-4f),
                                          ctx.get_float("beta", 0.75f), ctx.get_float("bias", 1.0f),
                                          static_cast<size_t>(size))};
}

// --- Lp pooling ----------------------------------------------------------------------------------

Output<Node> abs_power(const Output<Node>& x, float p) {
    return std::make_shared<op::v1::Power>(std::make_shared<op::v0::Abs>(x), scalar_like(x, p));
}

Output<Node> root(const Output<Node>& x, float p) {
    return std::make_shared<op::v1::Power>(x, scalar_like(x, 1.0 / p));
}

OutputVector global_lp_pool(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto axes = i64_const(axes_from(2, known_rank(ctx, x)));
    const auto p = static_cast<float>(ctx.get_int("p", 2));
    if (p == 2.0f)
        return {std::make_shared<op::v4::ReduceL2>(x, axes, true)};
    return {root(std::make_shared<op::v1::ReduceSum>(abs_power(x, p), axes, true), p)};
}

// Ceil rounding of the window count as more zeros at the end: a last window that starts inside
// the data or the begin padding is kept, and the zeros it reads add nothing to a sum of powers.
void ceil_pads(const NodeContext& ctx, const Output<Node>& x, const std::vector<int64_t>& kernel,
               const std::vector<int64_t>& strides, const std::vector<int64_t>& dilations, std::vector<int64_t>& pads) {
    const auto& shape = x.get_partial_shape();
    const size_t n = kernel.size();
    for (size_t i = 0; i < n; ++i) {
        const auto& length = shape[i + 2];
        FRONT_END_OP_CONVERSION_CHECK(length.is_static() && strides[i] > 0, ctx.where(),
                                      ": ceil_mode needs static spatial lengths and positive strides");
        const int64_t extent = dilations[i] * (kernel[i] - 1) + 1;
        const int64_t span = length.get_length() + pads[i] + pads[i + n] - extent;
        if (span < 0)
            continue;  // the convolution refuses the window
        int64_t windows = (span + strides[i] - 1) / strides[i] + 1;
        if ((windows - 1) * strides[i] >= length.get_length() + pads[i])
            --windows;
        pads[i + n] = std::max(pads[i + n], (windows - 1) * strides[i] + extent - length.get_length() - pads[i]);
    }
}

// (sum of |X|^p over each window)^(1/p), padding counting as zeros: the window sums are a
// convolution of every channel, as its own batch item, with a kernel of ones.
OutputVector lp_pool(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const int64_t rank = known_rank(ctx, x);
    const auto kernel = ctx.get_ints("kernel_shape");
    FRONT_END_OP_CONVERSION_CHECK(static_cast<int64_t>(kernel.size()) == rank - 2, ctx.where(),
                                  ": kernel_shape does not match the input rank ", rank);
    const auto p = static_cast<float>(ctx.get_int("p", 2));
    const auto strides = ctx.get_ints("strides", std::vector<int64_t>(kernel.size(), 1));
    const auto dilations = ctx.get_ints("dilations", std::vector<int64_t>(kernel.size(), 1));
    auto pads = ctx.get_ints("pads", std::vector<int64_t>(2 * kernel.size(), 0));
    FRONT_END_OP_CONVERSION_CHECK(strides.size() == kernel.size() && dilations.size() == kernel.size() &&
                                      pads.size() == 2 * kernel.size(),
                                  ctx.where(), ": strides, dilations and pads do not match the kernel");
    const auto pad_type = auto_pad_of(ctx);
    if (ctx.get_int("ceil_mode", 0) != 0 && pad_type == op::PadType::EXPLICIT)
        ceil_pads(ctx, x, kernel, strides, dilations, pads);

    const auto shape = std::make_shared<op::v3::ShapeOf>(x);
    const auto spatial = std::make_shared<op::v8::Slice>(shape, i64_const({2}), i64_const({rank}), i64_const({1}));
    const auto items =
        std::make_shared<op::v1::Reshape>(abs_power(x, p),
                                          std::make_shared<op::v0::Concat>(OutputVector{i64_const({-1, 1}), spatial}, 0),
                                          false);
    Shape ones_shape{1, 1};
    ones_shape.insert(ones_shape.end(), kernel.begin(), kernel.end());
    const auto type = x.get_element_type().is_static() ? x.get_element_type() : element::f32;
    const auto ones = std::make_shared<op::v0::Constant>(type, ones_shape, std::vector<double>{1.0});
    const auto sums = std::make_shared<op::v1::Convolution>(
        items, ones, Strides(strides.begin(), strides.end()), CoordinateDiff(pads.begin(), pads.begin() + kernel.size()),
        CoordinateDiff(pads.begin() + kernel.size(), pads.end()), Strides(dilations.begin(), dilations.end()), pad_type);
    const auto out_shape = std::make_shared<op::v0::Concat>(
        OutputVector{std::make_shared<op::v8::Slice>(shape, i64_const({0}), i64_const({2}), i64_const({1})),
                     std::make_shared<op::v8::Slice>(std::make_shared<op::v3::ShapeOf>(sums), i64_const({2}),
                                                     i64_const({rank}), i64_const({1}))},
        0);
    return {root(std::make_shared<op::v1::Reshape>(sums, out_shape, false), p)};
}

// Blocks [N, C * K, L] back into images [N, C, image_shape...]; pads are [begin..., end...].
OutputVector col2im(const NodeContext& ctx) {
    const auto strides = ctx.get_ints("strides"), dilations = ctx.get_ints("dilations"), pads = ctx.get_ints("pads");
    for (const auto& values : {strides, dilations, pads})
        FRONT_END_OP_CONVERSION_CHECK(std::all_of(values.begin(), values.end(), [](int64_t v) { return v >= 0; }),
                                      ctx.where(), ": strides, dilations and pads must not be negative");
    FRONT_END_OP_CONVERSION_CHECK(pads.size() % 2 == 0, ctx.where(), ": pads need a begin and an end per axis");
    const auto half = static_cast<std::ptrdiff_t>(pads.size() / 2);
    return {std::make_shared<op::v15::Col2Im>(ctx.input(0), as_i64(ctx.input(1)), as_i64(ctx.input(2)),
                                              Strides(strides.begin(), strides.end()),
                                              Strides(dilations.begin(), dilations.end()),
                                              Shape(pads.begin(), pads.begin() + half), Shape(pads.begin() + half, pads.end()))};
}

// Each value of X written at its flat index (as MaxPool gives them) into zeros of the output
// shape: output_shape when given, else (in - 1) * stride + kernel - pads per spatial axis. An
// index outside the output fails the run.
OutputVector max_unpool(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto kernel = ctx.get_ints("kernel_shape");
    const auto n = static_cast<int64_t>(kernel.size());
    FRONT_END_OP_CONVERSION_CHECK(n > 0 && known_rank(ctx, x) == n + 2, ctx.where(),
                                  ": kernel_shape does not match the input rank");
    const auto strides = ctx.get_ints("strides", std::vector<int64_t>(kernel.size(), 1));
    const auto pads = ctx.get_ints("pads", std::vector<int64_t>(2 * kernel.size(), 0));
    FRONT_END_OP_CONVERSION_CHECK(strides.size() == kernel.size() && pads.size() == 2 * kernel.size(), ctx.where(),
                                  ": strides and pads do not match the kernel");
    Output<Node> shape;
    if (ctx.has_input(2)) {
        shape = as_i64(ctx.input(2));
    } else {
        std::vector<int64_t> extra;
        for (int64_t i = 0; i < n; ++i)
            extra.push_back(kernel[i] - strides[i] - pads[i] - pads[i + n]);
        const auto in_shape = std::make_shared<op::v3::ShapeOf>(x);
        const auto spatial = std::make_shared<op::v8::Slice>(in_shape, i64_const({2}), i64_const({n + 2}), i64_const({1}));
        shape = std::make_shared<op::v0::Concat>(
            OutputVector{std::make_shared<op::v8::Slice>(in_shape, i64_const({0}), i64_const({2}), i64_const({1})),
                         std::make_shared<op::v1::Add>(std::make_shared<op::v1::Multiply>(spatial, i64_const(strides)),
                                                       i64_const(extra))},
            0);
    }
    const auto zeros = std::make_shared<op::v3::Broadcast>(
        scalar_like(x, 0.0), std::make_shared<op::v1::ReduceProd>(shape, i64_const({0}), true));
    const auto flat = [](const Output<Node>& v) { return std::make_shared<op::v1::Reshape>(v, i64_const({-1}), false); };
    const auto scattered =
        std::make_shared<op::v3::ScatterElementsUpdate>(zeros, flat(as_i64(ctx.input(1))), flat(x), i64_scalar(0));
    return {std::make_shared<op::v1::Reshape>(scattered, shape, false)};
}

// --- ArgMax / ArgMin -----------------------------------------------------------------------------

// The index of the first extreme along `axis`; with select_last_index that of the last one, found
// as the first one of the reversed axis.
template <bool Max>
OutputVector arg_extreme(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const int64_t axis = ctx.get_int("axis", 0);
    const bool last = ctx.get_int("select_last_index", 0) != 0;
    Output<Node> data = x;
    if (last)
        data = std::make_shared<op::v8::Slice>(x, i64_const({-1}), i64_const({std::numeric_limits<int64_t>::min()}),
                                               i64_const({-1}), i64_const({axis}));
    const auto topk = std::make_shared<op::v11::TopK>(data, i64_scalar(1), axis, Max ? op::TopKMode::MAX : op::TopKMode::MIN,
                                                      op::TopKSortType::NONE, element::i64, true);
    Output<Node> index = topk->output(1);
    if (last) {
        const auto top = std::make_shared<op::v1::Subtract>(dim_of(x, axis), i64_scalar(1));
        index = std::make_shared<op::v1::Subtract>(top, index);
    }
    if (ctx.get_int("keepdims", 1) != 0)
        return {index};
    return {std::make_shared<op::v0::Squeeze>(index, i64_const({axis}))};
}

// --- Pad -----------------------------------------------------------------------------------------

const std::map<std::string, op::PadMode> pad_modes{
    {"constant", op::PadMode::CONSTANT}, {"reflect", op::PadMode::REFLECT}, {"edge", op::PadMode::EDGE}};

// The node's pad mode: one of pad_modes, or "wrap".
std::string pad_mode(const NodeContext& ctx) {
    const auto mode = ctx.get_string("mode", "constant");
    FRONT_END_OP_CONVERSION_CHECK(mode == "wrap" || pad_modes.count(mode), ctx.where(), ": pad mode '", mode,
                                  "' is not supported");
    return mode;
}

// Before operator set 11 the pads are the attribute `name`: the begin pads of every axis, then the
// end pads.
std::pair<Output<Node>, Output<Node>> attribute_pads(const NodeContext& ctx, const std::string& name) {
    const auto pads = ctx.get_ints(name);
    const auto half = static_cast<std::ptrdiff_t>(pads.size() / 2);
    return {i64_const({pads.begin(), pads.begin() + half}), i64_const({pads.begin() + half, pads.end()})};
}

// From operator set 11 the pads are an input, for every axis or for the axes of an input.
std::pair<Output<Node>, Output<Node>> input_pads(const NodeContext& ctx, const Output<Node>& x) {
    const auto halves = std::make_shared<op::v1::Split>(as_i64(ctx.input(1)), i64_scalar(0), 2);
    if (!ctx.has_input(3))
        return {halves->output(0), halves->output(1)};
    // Pads for some axes only, which may be known at run time alone: scattered into zeros for every
    // axis (negative axes count from the end; one past the rank fails the run).
    const auto zeros = i64_const(std::vector<int64_t>(static_cast<size_t>(known_rank(ctx, x)), 0));
    const auto axes = as_i64(ctx.input(3));
    return {std::make_shared<op::v3::ScatterElementsUpdate>(zeros, axes, halves->output(0), i64_scalar(0)),
            std::make_shared<op::v3::ScatterElementsUpdate>(zeros, axes, halves->output(1), i64_scalar(0))};
}

// Wrap padding gathers, along each axis of length D, the positions (i - begin) mod D for i in
// [0, begin + D + end); negative pads crop the same way.
Output<Node> wrap_pad(const NodeContext& ctx, Output<Node> x, const Output<Node>& begin, const Output<Node>& end) {
    const int64_t rank = known_rank(ctx, x);
    const auto zero = i64_scalar(0);
    for (int64_t axis = 0; axis < rank; ++axis) {
        const auto b = std::make_shared<op::v8::Gather>(begin, i64_scalar(axis), zero);
        const auto e = std::make_shared<op::v8::Gather>(end, i64_scalar(axis), zero);
        const auto bc = util::get_constant_from_source(b), ec = util::get_constant_from_source(e);
        if (bc && ec && bc->cast_vector<int64_t>()[0] == 0 && ec->cast_vector<int64_t>()[0] == 0)
            continue;
        const auto length = dim_of(x, axis);
        const auto positions = std::make_shared<op::v4::Range>(std::make_shared<op::v0::Negative>(b),
                                                               std::make_shared<op::v1::Add>(length, e), i64_scalar(1),
                                                               element::i64);
        // An empty axis keeps the modulus at 1: its positions fall outside it and gather zeros.
        const auto modulus = std::make_shared<op::v1::Maximum>(length, i64_scalar(1));
        x = std::make_shared<op::v8::Gather>(x, std::make_shared<op::v1::FloorMod>(positions, modulus), i64_scalar(axis));
    }
    return x;
}

// x padded by `begin` and `end` in the node's mode; a constant mode pads with `value` (zero when
// there is none).
OutputVector padded(const NodeContext& ctx, const std::string& mode, const Output<Node>& x,
                    const std::pair<Output<Node>, Output<Node>>& pads, const Output<Node>& value) {
    const auto& [begin, end] = pads;
    if (mode == "wrap")
        return {wrap_pad(ctx, x, begin, end)};
    if (!value.get_node())
        return {std::make_shared<op::v12::Pad>(x, begin, end, pad_modes.at(mode))};
    return {std::make_shared<op::v12::Pad>(x, begin, end, value, pad_modes.at(mode))};
}

// Operator set 1 names the pads attribute "paddings", 2 "pads"; the pad value is an attribute.
OutputVector pad_by_attributes(const NodeContext& ctx, const std::string& pads_name) {
    const auto& x = ctx.input(0);
    const auto mode = pad_mode(ctx);
    const auto pads = attribute_pads(ctx, pads_name);
    return padded(ctx, mode, x, pads, scalar_like(x, ctx.get_float("value", 0.0f)));
}

OutputVector pad_v1(const NodeContext& ctx) { return pad_by_attributes(ctx, "paddings"); }

OutputVector pad_v2(const NodeContext& ctx) { return pad_by_attributes(ctx, "pads"); }

// The pads and the pad value are inputs; an empty value is no value.
OutputVector pad_v11(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto mode = pad_mode(ctx);
    const auto pads = input_pads(ctx, x);
    Output<Node> value;
    if (ctx.has_input(2) && !is_empty(ctx.input(2)))
        value = std::make_shared<op::v1::Reshape>(ctx.input(2), i64_const({}), false);
    return padded(ctx, mode, x, pads, value);
}

}  // namespace

void add_norm_pool_translators(TranslatorTable& table) {
    table.add("LayerNormalization", 1, layer_norm);
    table.add("InstanceNormalization", 1, instance_norm);
    table.add("GroupNormalization", 1, group_norm_v1);
    table.add("GroupNormalization", 21, group_norm_v21);
    table.add("MeanVarianceNormalization", 1, mean_variance_norm);
    table.add("LpNormalization", 1, lp_norm);
    table.add("RMSNormalization", 1, rms_norm);
    table.add("LRN", 1, lrn);
    table.add("GlobalLpPool", 1, global_lp_pool);
    table.add("LpPool", 1, lp_pool);
    table.add("Col2Im", 1, col2im);
    table.add("MaxUnpool", 1, max_unpool);
    table.add("ArgMax", 1, arg_extreme<true>);
    table.add("ArgMin", 1, arg_extreme<false>);
    table.add("Pad", 1, pad_v1);
    table.add("Pad", 2, pad_v2);
    table.add("Pad", 11, pad_v11);
}

}  // namespace qx::onnx_fe
