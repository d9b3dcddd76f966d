// Translators of products, convolutions, reductions, pooling windows and index reductions.
#include <algorithm>
#include <limits>
#include <numeric>

#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/cum_sum.hpp"
#include "quorvix/op/gather_elements.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/reduce_logical_and.hpp"
#include "quorvix/op/reduce_logical_or.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_min.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/topk.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translators.hpp"

namespace qx::frontend::jax {
namespace {

int64_t product(const Shape& shape, const std::vector<int64_t>& axes) {
    int64_t result = 1;
    for (auto axis : axes)
        result *= static_cast<int64_t>(shape.at(static_cast<size_t>(axis)));
    return result;
}

std::vector<int64_t> dims(const Shape& shape, const std::vector<int64_t>& axes) {
    std::vector<int64_t> result;
    for (auto axis : axes)
        result.push_back(static_cast<int64_t>(shape.at(static_cast<size_t>(axis))));
    return result;
}

// The axes of a rank not in `taken`, in order.
std::vector<int64_t> free_axes(size_t rank, const std::vector<int64_t>& batch, const std::vector<int64_t>& contract) {
    std::vector<int64_t> result;
    for (int64_t axis = 0; axis < static_cast<int64_t>(rank); ++axis)
        if (std::count(batch.begin(), batch.end(), axis) == 0 && std::count(contract.begin(), contract.end(), axis) == 0)
            result.push_back(axis);
    return result;
}

template <class... Parts>
std::vector<int64_t> joined(const Parts&... parts) {
    std::vector<int64_t> result;
    (result.insert(result.end(), parts.begin(), parts.end()), ...);
    return result;
}

// The operands in the result's element type (preferred_element_type: int8 products summed in
// int32, bf16 ones in f32), so that the product accumulates in it.
std::pair<Output<Node>, Output<Node>> in_result_type(const NodeContext& ctx) {
    const auto type = ctx.output_type(0);
    return {as_type(ctx.input(0), type), as_type(ctx.input(1), type)};
}

// dot_general: the result's axes are the batch axes, the lhs's free axes, the rhs's free axes.
// Both sides go to [batch..., rows, depth] x [batch..., depth, columns] for one MatMul.
OutputVector dot_general(const NodeContext& ctx) {
    const auto [lhs, rhs] = in_result_type(ctx);
    const Shape ls = static_shape(ctx, lhs), rs = static_shape(ctx, rhs);
    const auto lc = ctx.ints("dimension_numbers", 0), rc = ctx.ints("dimension_numbers", 1);
    const auto lb = ctx.ints("dimension_numbers", 2), rb = ctx.ints("dimension_numbers", 3);
    const auto lf = free_axes(ls.size(), lb, lc), rf = free_axes(rs.size(), rb, rc);
    const auto batch = dims(ls, lb);
    const int64_t rows = product(ls, lf), depth = product(ls, lc), columns = product(rs, rf);
    const auto a = reshaped(transposed(lhs, joined(lb, lf, lc)), joined(batch, std::vector<int64_t>{rows, depth}));
    const auto b = reshaped(transposed(rhs, joined(rb, rc, rf)), joined(batch, std::vector<int64_t>{depth, columns}));
    const Output<Node> product = std::make_shared<op::v0::MatMul>(a, b);
    return {reshaped(product, joined(batch, dims(ls, lf), dims(rs, rf)))};
}

// The inverse of a permutation.
std::vector<int64_t> inverse(const std::vector<int64_t>& order) {
    std::vector<int64_t> result(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        result[static_cast<size_t>(order[i])] = static_cast<int64_t>(i);
    return result;
}

template <class T>
T as(const std::vector<int64_t>& values) {
    return T(values.begin(), values.end());
}

// The begin and end paddings of a padding parameter of (low, high) pairs.
std::pair<std::vector<int64_t>, std::vector<int64_t>> paddings(const NodeContext& ctx, size_t rank) {
    std::vector<int64_t> begin, end;
    for (size_t i = 0; i < rank; ++i) {
        const auto pair = ctx.ints("padding", i);
        FRONT_END_OP_CONVERSION_CHECK(pair.size() == 2 && pair[0] >= 0 && pair[1] >= 0, ctx.where(),
                                      ": only non-negative (low, high) paddings are supported");
        begin.push_back(pair[0]);
        end.push_back(pair[1]);
    }
    return {begin, end};
}

bool all_ones(const std::vector<int64_t>& values) {
    return std::all_of(values.begin(), values.end(), [](int64_t v) { return v == 1; });
}

// x [N, C, spatial...] with d - 1 zeros between neighbouring elements of spatial axis i, for each
// input dilation d (a transposed convolution's strides).
Output<Node> dilated(const NodeContext& ctx, Output<Node> x, const std::vector<int64_t>& dilation) {
    for (size_t i = 0; i < dilation.size(); ++i) {
        const int64_t d = dilation[i];
        if (d == 1)
            continue;
        const Shape xs = static_shape(ctx, x);
        const auto axis = static_cast<int64_t>(i) + 2;
        // [..., L, ...] -> [..., L, d, ...] with the element first, then zeros -> [..., L * d, ...],
        // of which the first (L - 1) * d + 1 remain.
        Shape gaps = xs;
        gaps.insert(gaps.begin() + axis + 1, static_cast<size_t>(d - 1));
        const auto zeros = std::make_shared<op::v3::Broadcast>(scalar_like(x, 0), i64_const(std::vector<int64_t>(gaps.begin(), gaps.end())));
        const auto element = std::make_shared<op::v0::Unsqueeze>(x, i64_const({axis + 1}));
        const auto spread = std::make_shared<op::v0::Concat>(OutputVector{element, zeros}, axis + 1);
        std::vector<int64_t> flat(xs.begin(), xs.end());
        const int64_t length = flat[static_cast<size_t>(axis)];
        flat[static_cast<size_t>(axis)] = length * d;
        x = std::make_shared<op::v8::Slice>(reshaped(spread, flat), i64_const({0}), i64_const({(length - 1) * d + 1}),
                                            i64_const({1}), i64_const({axis}));
    }
    return x;
}

// conv_general_dilated over any layout: the dimension numbers name where the batch, feature and
// spatial axes of each operand lie; both operands go to the core's [N, C, spatial...] and
// [O, I, spatial...], and the result back to the layout asked for.
OutputVector conv_general_dilated(const NodeContext& ctx) {
    const auto lhs_spec = ctx.ints("dimension_numbers", 0);
    const auto rhs_spec = ctx.ints("dimension_numbers", 1);
    const auto out_spec = ctx.ints("dimension_numbers", 2);
    const size_t rank = lhs_spec.size() - 2;
    FRONT_END_OP_CONVERSION_CHECK(ctx.int_param("batch_group_count", 1) == 1, ctx.where(),
                                  ": batch_group_count other than 1 is not supported");
    const auto [lhs, rhs] = in_result_type(ctx);
    // Input dilation (a transposed convolution) spreads the input out first.
    const auto x = dilated(ctx, transposed(lhs, lhs_spec), ctx.ints_or("lhs_dilation", std::vector<int64_t>(rank, 1)));
    const auto w = transposed(rhs, rhs_spec);
    const auto strides = as<Strides>(ctx.ints("window_strides"));
    const auto rhs_dilation = ctx.ints_or("rhs_dilation", std::vector<int64_t>(rank, 1));
    const auto [begin, end] = paddings(ctx, rank);
    const int64_t groups = ctx.int_param("feature_group_count", 1);
    Output<Node> y;
    if (groups == 1) {
        y = std::make_shared<op::v1::Convolution>(x, w, strides, as<CoordinateDiff>(begin), as<CoordinateDiff>(end),
                                                  as<Strides>(rhs_dilation));
    } else {
        const Shape ws = static_shape(ctx, w);
        std::vector<int64_t> target{groups, static_cast<int64_t>(ws[0]) / groups};
        for (size_t i = 1; i < ws.size(); ++i)
            target.push_back(static_cast<int64_t>(ws[i]));
        y = std::make_shared<op::v1::GroupConvolution>(x, reshaped(w, target), strides, as<CoordinateDiff>(begin),
                                                       as<CoordinateDiff>(end), as<Strides>(rhs_dilation));
    }
    return {transposed(y, inverse(out_spec))};
}

template <class Op>
OutputVector reduce(const NodeContext& ctx) {
    return {std::make_shared<Op>(ctx.input(0), i64_const(ctx.ints("axes")), false)};
}

// reduce_window_*: pooling over any axes. The axes with a window of 1, stride 1 and no padding
// go first (as the core's batch and channel axes, two of them at least); the others follow as
// spatial axes.
enum class Window { MAX, MIN, SUM };

OutputVector reduce_window(const NodeContext& ctx, Window kind) {
    auto x = ctx.input(0);
    const size_t rank = static_shape(ctx, x).size();
    const auto window = ctx.ints("window_dimensions"), strides = ctx.ints("window_strides");
    const auto [begin, end] = paddings(ctx, rank);
    for (const char* name : {"base_dilation", "window_dilation"})
        FRONT_END_OP_CONVERSION_CHECK(all_ones(ctx.ints_or(name, {})), ctx.where(), ": ", name,
                                      " other than 1 is not supported");
    std::vector<int64_t> plain, pooled;
    for (size_t i = 0; i < rank; ++i)
        (window[i] == 1 && strides[i] == 1 && begin[i] == 0 && end[i] == 0 ? plain : pooled).push_back(
            static_cast<int64_t>(i));
    const size_t added = plain.size() < 2 ? 2 - plain.size() : 0;
    auto order = joined(plain, pooled);
    x = transposed(x, order);
    if (added)
        x = std::make_shared<op::v0::Unsqueeze>(x, i64_const(std::vector<int64_t>(added, 0)));
    auto pick = [&](const std::vector<int64_t>& values) {
        Shape picked;
        for (auto axis : pooled)
            picked.push_back(static_cast<size_t>(values[static_cast<size_t>(axis)]));
        return picked;
    };
    const Shape kernel = pick(window), pads_begin = pick(begin), pads_end = pick(end), steps = pick(strides);
    const Strides stride(steps.begin(), steps.end());
    Output<Node> y;
    if (kind == Window::SUM) {
        // The mean with padding counted, times the window size.
        const bool exclude_pad = false;
        y = std::make_shared<op::v1::AvgPool>(x, stride, pads_begin, pads_end, kernel, exclude_pad);
        y = std::make_shared<op::v1::Multiply>(y, scalar_like(y, static_cast<double>(shape_size(kernel))));
    } else {
        const bool negate = kind == Window::MIN;
        if (negate)
            x = std::make_shared<op::v0::Negative>(x);
        y = std::make_shared<op::v1::MaxPool>(x, stride, pads_begin, pads_end, kernel);
        if (negate)
            y = std::make_shared<op::v0::Negative>(y);
    }
    if (added)
        y = std::make_shared<op::v0::Squeeze>(y, i64_const(std::vector<int64_t>(added, 0)));
    return {transposed(y, inverse(order))};
}

// argmax / argmin over one axis: the first index of the extreme value.
OutputVector arg_extreme(const NodeContext& ctx, op::TopKMode mode) {
    const auto axes = ctx.ints("axes");
    FRONT_END_OP_CONVERSION_CHECK(axes.size() == 1, ctx.where(), " reduces one axis");
    const auto index_type = ctx.type_param("index_dtype");
    const auto k = op::v0::Constant::create(element::i64, Shape{}, {1});
    const auto top = std::make_shared<op::v11::TopK>(ctx.input(0), k, axes[0], mode, op::TopKSortType::SORT_INDICES,
                                                     element::i64, true);
    return {as_type(std::make_shared<op::v0::Squeeze>(top->output(1), i64_const(axes)), index_type)};
}

// top_k along `axis`: the k largest, largest first, equal values in index order.
OutputVector top_k(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const auto k = op::v0::Constant::create(element::i64, Shape{}, {ctx.int_param("k")});
    const auto axis = ctx.int_param("axis", static_cast<int64_t>(static_shape(ctx, x).size()) - 1);
    const auto top = std::make_shared<op::v11::TopK>(x, k, axis, op::TopKMode::MAX, op::TopKSortType::SORT_VALUES,
                                                     element::i64, true);
    return {top->output(0), as_type(top->output(1), ctx.output_type(1))};
}

// The stable ascending order of `key` along `axis` of length `length`: NaN last, -0.0 equal to 0.0.
Output<Node> ascending_order(const Output<Node>& key, int64_t axis, size_t length) {
    const auto k = op::v0::Constant::create(element::i64, Shape{}, {static_cast<int64_t>(length)});
    return std::make_shared<op::v11::TopK>(key, k, axis, op::TopKMode::MIN, op::TopKSortType::SORT_VALUES,
                                           element::i64, true)
        ->output(1);
}

// sort: every operand permuted by the ascending order of the first num_keys operands, compared
// in turn. Stable sorts by the last key first, then by each key before it, give that order.
OutputVector sort(const NodeContext& ctx) {
    const OutputVector& operands = ctx.inputs();
    const auto shape = static_shape(ctx, operands.at(0));
    const auto axis = ctx.int_param("dimension");
    const auto keys = static_cast<size_t>(ctx.int_param("num_keys", 1));
    FRONT_END_OP_CONVERSION_CHECK(keys >= 1 && keys <= operands.size(), ctx.where(), ": ", keys, " keys of ",
                                  operands.size(), " operands");
    const size_t length = shape[static_cast<size_t>(normalized_axis(ctx, axis, static_cast<int64_t>(shape.size())))];
    const auto permuted = [&](const Output<Node>& x, const Output<Node>& order) -> Output<Node> {
        return std::make_shared<op::v6::GatherElements>(x, order, axis);
    };
    Output<Node> order = ascending_order(operands[keys - 1], axis, length);
    for (size_t key = keys - 1; key-- > 0;)
        order = permuted(order, ascending_order(permuted(operands[key], order), axis, length));
    OutputVector sorted;
    for (const auto& operand : operands)
        sorted.push_back(permuted(operand, order));
    return sorted;
}

OutputVector cumulative_sum(const NodeContext& ctx) {
    const auto axis = op::v0::Constant::create(element::i64, Shape{}, {ctx.int_param("axis")});
    return {std::make_shared<op::v0::CumSum>(ctx.input(0), axis, false, ctx.bool_param("reverse", false))};
}

}  // namespace

void add_nn(Translators& t) {
    t["dot_general"] = dot_general;
    t["conv_general_dilated"] = conv_general_dilated;
    t["reduce_sum"] = reduce<op::v1::ReduceSum>;
    t["reduce_max"] = reduce<op::v1::ReduceMax>;
    t["reduce_min"] = reduce<op::v1::ReduceMin>;
    t["reduce_prod"] = reduce<op::v1::ReduceProd>;
    t["reduce_and"] = reduce<op::v1::ReduceLogicalAnd>;
    t["reduce_or"] = reduce<op::v1::ReduceLogicalOr>;
    t["reduce_window_max"] = [](const NodeContext& ctx) { return reduce_window(ctx, Window::MAX); };
    t["reduce_window_min"] = [](const NodeContext& ctx) { return reduce_window(ctx, Window::MIN); };
    t["reduce_window_sum"] = [](const NodeContext& ctx) { return reduce_window(ctx, Window::SUM); };
    t["argmax"] = [](const NodeContext& ctx) { return arg_extreme(ctx, op::TopKMode::MAX); };
    t["argmin"] = [](const NodeContext& ctx) { return arg_extreme(ctx, op::TopKMode::MIN); };
    t["top_k"] = top_k;
    t["sort"] = sort;
    t["cumsum"] = cumulative_sum;
}

}  // namespace qx::frontend::jax
