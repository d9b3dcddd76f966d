// Translators of shape and data movement: broadcasting, reshapes, transposes, conversions,
// concatenation, slicing, padding and generated ranges.
#include <algorithm>
#include <limits>

#include "quorvix/op/add.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/not_equal.hpp"
#include "quorvix/op/pad.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/scatter_nd_update.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/op/variadic_split.hpp"
#include "translators.hpp"

namespace qx::frontend::jax {
namespace {

// broadcast_in_dim: operand axis i becomes result axis broadcast_dimensions[i]; the other
// result axes are new. The operand is reshaped to the result's rank, then broadcast.
OutputVector broadcast_in_dim(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    FRONT_END_OP_CONVERSION_CHECK(ctx.get_input_size() == 1, ctx.where(), ": dynamic shapes are not supported");
    const auto shape = ctx.ints("shape");
    const auto mapped = ctx.ints("broadcast_dimensions");
    const Shape xs = static_shape(ctx, x);
    std::vector<int64_t> aligned(shape.size(), 1);
    for (size_t i = 0; i < mapped.size(); ++i)
        aligned.at(static_cast<size_t>(mapped[i])) = static_cast<int64_t>(xs.at(i));
    const auto y = reshaped(x, aligned);
    if (aligned == shape)
        return {y};
    return {std::make_shared<op::v3::Broadcast>(y, i64_const(shape))};
}

OutputVector reshape(const NodeContext& ctx) {
    FRONT_END_OP_CONVERSION_CHECK(ctx.get_input_size() == 1, ctx.where(), ": dynamic shapes are not supported");
    auto x = ctx.input(0);
    const auto order = ctx.ints_or("dimensions", {});
    if (!order.empty())
        x = transposed(x, order);
    return {reshaped(x, ctx.ints("new_sizes"))};
}

OutputVector transpose(const NodeContext& ctx) { return {transposed(ctx.input(0), ctx.ints("permutation"))}; }

// Reals to integers truncate toward zero, as the core's Convert does; anything to boolean is
// "not zero".
OutputVector convert_element_type(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const auto type = ctx.type_param("new_dtype");
    if (type == element::boolean && x.get_element_type() != element::boolean)
        return {std::make_shared<op::v1::NotEqual>(x, scalar_like(x, 0))};
    return {as_type(x, type)};
}

OutputVector concatenate(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Concat>(ctx.inputs(), ctx.int_param("dimension"))};
}

Output<Node> sliced(const Output<Node>& x,
                    const Output<Node>& start,
                    const Output<Node>& stop,
                    const std::vector<int64_t>& step) {
    return std::make_shared<op::v8::Slice>(x, start, stop, i64_const(step));
}

OutputVector slice(const NodeContext& ctx) {
    const auto start = ctx.ints("start_indices"), limit = ctx.ints("limit_indices");
    const auto strides = ctx.ints_or("strides", std::vector<int64_t>(start.size(), 1));
    return {sliced(ctx.input(0), i64_const(start), i64_const(limit), strides)};
}

// The start of a window of `sizes` in x from the scalar inputs from `first` on, as a 1-D i64
// tensor: clamped so that the window lies inside x, as JAX does.
Output<Node> clamped_start(const NodeContext& ctx, const Shape& xs, size_t first, const std::vector<int64_t>& sizes) {
    OutputVector starts;
    std::vector<int64_t> highest;
    for (size_t i = 0; i < xs.size(); ++i) {
        starts.push_back(reshaped(as_type(ctx.input(first + i), element::i64), {1}));
        highest.push_back(static_cast<int64_t>(xs[i]) - sizes.at(i));
    }
    const auto start = std::make_shared<op::v0::Concat>(starts, 0);
    const auto zeros = i64_const(std::vector<int64_t>(xs.size(), 0));
    return std::make_shared<op::v1::Minimum>(std::make_shared<op::v1::Maximum>(start, zeros), i64_const(highest));
}

OutputVector dynamic_slice(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const Shape xs = static_shape(ctx, x);
    const auto sizes = ctx.ints("slice_sizes");
    const auto start = clamped_start(ctx, xs, 1, sizes);
    const auto stop = std::make_shared<op::v1::Add>(start, i64_const(sizes));
    return {sliced(x, start, stop, std::vector<int64_t>(xs.size(), 1))};
}

// rev: the axes in `dimensions` reversed.
OutputVector rev(const NodeContext& ctx) {
    const auto axes = ctx.ints("dimensions");
    const std::vector<int64_t> start(axes.size(), -1), stop(axes.size(), std::numeric_limits<int64_t>::min());
    return {std::make_shared<op::v8::Slice>(ctx.input(0), i64_const(start), i64_const(stop),
                                            i64_const(std::vector<int64_t>(axes.size(), -1)), i64_const(axes))};
}

// gather, in the form array indexing and take give it: whole slices picked along one axis k by
// index vectors of one element. The core's Gather puts the index axes where k was; JAX puts the
// slice axes at offset_dims and the index axes in the other places, in order.
OutputVector gather(const NodeContext& ctx) {
    const auto x = ctx.input(0), indices = ctx.input(1);
    const Shape xs = static_shape(ctx, x), is = static_shape(ctx, indices);
    const auto offset = ctx.ints("dimension_numbers", 0), collapsed = ctx.ints("dimension_numbers", 1);
    const auto index_map = ctx.ints("dimension_numbers", 2), batching = ctx.ints("dimension_numbers", 3);
    const auto sizes = ctx.ints("slice_sizes");
    const bool one_axis = collapsed.size() == 1 && index_map == collapsed && batching.empty() && !is.empty() &&
                          is.back() == 1;
    FRONT_END_OP_CONVERSION_CHECK(one_axis, ctx.where(), ": only whole slices along one axis are supported");
    const auto k = collapsed[0];
    for (size_t j = 0; j < xs.size(); ++j)
        FRONT_END_OP_CONVERSION_CHECK(sizes.at(j) == (static_cast<int64_t>(j) == k ? 1 : static_cast<int64_t>(xs[j])),
                                      ctx.where(), ": only whole slices along one axis are supported");
    const auto index_axes = static_cast<int64_t>(is.size()) - 1;
    const auto picked = std::make_shared<op::v8::Gather>(
        x, reshaped(indices, std::vector<int64_t>(is.begin(), is.end() - 1)),
        op::v0::Constant::create(element::i64, Shape{}, {k}));
    // Where each result axis comes from in the core's [x[:k], index axes, x[k+1:]].
    std::vector<int64_t> order;
    int64_t next_index_axis = 0;
    for (int64_t p = 0; p < static_cast<int64_t>(xs.size()) - 1 + index_axes; ++p) {
        const auto found = std::find(offset.begin(), offset.end(), p);
        if (found == offset.end()) {
            order.push_back(k + next_index_axis++);
            continue;
        }
        const auto j = static_cast<int64_t>(found - offset.begin());  // the j-th kept axis of x
        order.push_back(j < k ? j : j + index_axes);
    }
    return {transposed(picked, order)};
}

// dynamic_update_slice(x, update, *starts): x with the window at the (clamped) start replaced by
// the update: a scatter to the window's coordinates.
OutputVector dynamic_update_slice(const NodeContext& ctx) {
    const auto x = ctx.input(0), update = ctx.input(1);
    const Shape xs = static_shape(ctx, x), us = static_shape(ctx, update);
    const auto start = clamped_start(ctx, xs, 2, std::vector<int64_t>(us.begin(), us.end()));
    // The coordinates of every element of the update, from the window's origin.
    Shape grid_shape = us;
    grid_shape.push_back(us.size());
    std::vector<int64_t> grid;
    grid.reserve(shape_size(grid_shape));
    for (size_t flat = 0; flat < shape_size(us); ++flat) {
        std::vector<int64_t> coordinate(us.size());
        for (size_t i = us.size(), rest = flat; i-- > 0; rest /= us[i])
            coordinate[i] = static_cast<int64_t>(rest % us[i]);
        grid.insert(grid.end(), coordinate.begin(), coordinate.end());
    }
    const auto indices = std::make_shared<op::v1::Add>(op::v0::Constant::create(element::i64, grid_shape, grid), start);
    return {std::make_shared<op::v3::ScatterNDUpdate>(x, indices, update)};
}

OutputVector squeeze(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Squeeze>(ctx.input(0), i64_const(ctx.ints("dimensions")))};
}

OutputVector expand_dims(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Unsqueeze>(ctx.input(0), i64_const(ctx.ints("dimensions")))};
}

// iota: the index along `dimension`, broadcast to `shape`; folded into a constant.
OutputVector iota(const NodeContext& ctx) {
    const auto shape = ctx.ints("shape");
    const auto axis = static_cast<size_t>(ctx.int_param("dimension"));
    const Shape result(shape.begin(), shape.end());
    std::vector<int64_t> values(shape_size(result));
    size_t inner = 1;
    for (size_t i = axis + 1; i < result.size(); ++i)
        inner *= result[i];
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int64_t>((i / inner) % result.at(axis));
    return {op::v0::Constant::create(ctx.type_param("dtype"), result, values)};
}

OutputVector split(const NodeContext& ctx) {
    const auto axis = op::v0::Constant::create(element::i64, Shape{}, {ctx.int_param("axis")});
    return std::make_shared<op::v1::VariadicSplit>(ctx.input(0), axis, i64_const(ctx.ints("sizes")))->outputs();
}

// pad(x, value, padding_config): (low, high, interior) per axis; negative low or high crop.
OutputVector pad(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const size_t rank = static_shape(ctx, x).size();
    std::vector<int64_t> begin, end;
    for (size_t i = 0; i < rank; ++i) {
        const auto config = ctx.ints("padding_config", i);
        FRONT_END_OP_CONVERSION_CHECK(config.size() == 3 && config[2] == 0, ctx.where(),
                                      ": interior padding is not supported");
        begin.push_back(config[0]);
        end.push_back(config[1]);
    }
    return {std::make_shared<op::v12::Pad>(x, i64_const(begin), i64_const(end), ctx.input(1), op::PadMode::CONSTANT)};
}

}  // namespace

void add_shape(Translators& t) {
    t["broadcast_in_dim"] = broadcast_in_dim;
    t["reshape"] = reshape;
    t["transpose"] = transpose;
    t["convert_element_type"] = convert_element_type;
    t["concatenate"] = concatenate;
    t["slice"] = slice;
    t["dynamic_slice"] = dynamic_slice;
    t["rev"] = rev;
    t["gather"] = gather;
    t["dynamic_update_slice"] = dynamic_update_slice;
    t["squeeze"] = squeeze;
    t["expand_dims"] = expand_dims;
    t["iota"] = iota;
    t["split"] = split;
    t["pad"] = pad;
}

}  // namespace qx::frontend::jax
