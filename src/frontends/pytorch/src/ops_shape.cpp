// Translators that move, select, make and reduce data: views, concatenation, slicing, sizes,
// type conversions, tensor factories and reductions.
#include <algorithm>
#include <iterator>

#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/cum_sum.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/gather_elements.hpp"
#include "quorvix/op/gather_nd.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/non_zero.hpp"
#include "quorvix/op/not_equal.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/scatter_nd_update.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/tile.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/op/variadic_split.hpp"
#include "translators.hpp"

namespace qx::frontend::pytorch {
namespace {

int64_t rank_of(const NodeContext& ctx, const Output<Node>& x) {
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": the input's rank must be known");
    return rank.get_length();
}

OutputVector reshape(const NodeContext& ctx) {
    return {std::make_shared<op::v1::Reshape>(ctx.input(0), as_type(ctx.input(1), element::i64), false)};
}

OutputVector flatten(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const int64_t rank = rank_of(ctx, x);
    if (rank == 0)
        return {std::make_shared<op::v1::Reshape>(x, i64_const({1}), false)};
    const int64_t start = normalized_axis(ctx, x, ctx.const_int(1, 0));
    const int64_t end = normalized_axis(ctx, x, ctx.const_int(2, -1));
    // Copy the leading axes (0), merge start..end (-1), copy the trailing axes.
    std::vector<int64_t> target(static_cast<size_t>(start), 0);
    target.push_back(-1);
    OutputVector parts{i64_const(target)};
    if (end + 1 < rank) {
        const auto shape = std::make_shared<op::v3::ShapeOf>(x);
        parts.push_back(std::make_shared<op::v8::Slice>(shape, i64_const({end + 1}), i64_const({rank}), i64_const({1})));
    }
    const auto pattern = parts.size() == 1 ? parts[0] : std::make_shared<op::v0::Concat>(parts, 0)->output(0);
    return {std::make_shared<op::v1::Reshape>(x, pattern, true)};
}

// unflatten(self, dim, sizes): axis dim split into `sizes` (one of them may be -1).
OutputVector unflatten(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const int64_t rank = rank_of(ctx, x);
    const int64_t axis = normalized_axis(ctx, x, ctx.const_int(1));
    const auto shape = std::make_shared<op::v3::ShapeOf>(x);
    const auto part = [&](int64_t begin, int64_t end) {
        return std::make_shared<op::v8::Slice>(shape, i64_const({begin}), i64_const({end}), i64_const({1}))->output(0);
    };
    const OutputVector parts{part(0, axis), as_type(ctx.input(2), element::i64), part(axis + 1, rank)};
    return {std::make_shared<op::v1::Reshape>(x, std::make_shared<op::v0::Concat>(parts, 0), false)};
}

OutputVector permute(const NodeContext& ctx) {
    return {std::make_shared<op::v1::Transpose>(ctx.input(0), i64_const(ctx.const_ints(1)))};
}

OutputVector transpose(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const int64_t rank = rank_of(ctx, x);
    std::vector<int64_t> order(static_cast<size_t>(rank));
    for (int64_t i = 0; i < rank; ++i)
        order[static_cast<size_t>(i)] = i;
    if (rank >= 2) {
        const int64_t a = ctx.get_input_size() > 1 ? normalized_axis(ctx, x, ctx.const_int(1)) : 0;
        const int64_t b = ctx.get_input_size() > 2 ? normalized_axis(ctx, x, ctx.const_int(2)) : 1;
        std::swap(order[static_cast<size_t>(a)], order[static_cast<size_t>(b)]);
    }
    return {std::make_shared<op::v1::Transpose>(x, i64_const(order))};
}

OutputVector unsqueeze(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Unsqueeze>(ctx.input(0), i64_scalar(ctx.const_int(1)))};
}

OutputVector squeeze(const NodeContext& ctx) {
    if (ctx.input_is_none(1))
        return {std::make_shared<op::v0::Squeeze>(ctx.input(0))};
    // torch leaves an axis whose length is not 1 in place.
    return {std::make_shared<op::v15::Squeeze>(ctx.input(0), i64_const(ctx.const_ints(1)), true)};
}

// The parts of cat and stack in their common type, as torch promotes them.
OutputVector common_type(OutputVector parts) {
    for (size_t i = 1; i < parts.size(); ++i)
        std::tie(parts[0], parts[i]) = promoted(parts[0], parts[i]);
    for (auto& part : parts)
        part = as_type(part, parts[0].get_element_type());
    return parts;
}

// torch's cat leaves out 1-D tensors of no elements whatever the rank of the others: a
// key/value cache starts as one.
bool legacy_empty(const Output<Node>& part) {
    const PartialShape& shape = part.get_partial_shape();
    return shape.rank().is_static() && shape.size() == 1 && shape[0].is_static() && shape[0].get_length() == 0;
}

OutputVector cat(const NodeContext& ctx) {
    const OutputVector elements = common_type(ctx.input_list(0));
    OutputVector parts;
    std::copy_if(elements.begin(), elements.end(), std::back_inserter(parts),
                 [](const Output<Node>& part) { return !legacy_empty(part); });
    return {std::make_shared<op::v0::Concat>(parts.empty() ? elements : parts, ctx.const_int(1, 0))};
}

OutputVector stack(const NodeContext& ctx) {
    OutputVector parts;
    const auto elements = common_type(ctx.input_list(0));
    int64_t axis = ctx.const_int(1, 0);
    if (axis < 0)
        axis += rank_of(ctx, elements.at(0)) + 1;
    for (const auto& part : elements)
        parts.push_back(std::make_shared<op::v0::Unsqueeze>(part, i64_scalar(axis)));
    return {std::make_shared<op::v0::Concat>(parts, axis)};
}

// An optional slice bound as a 1-D i64 tensor.
Output<Node> bound(const NodeContext& ctx, size_t index, int64_t fallback) {
    if (ctx.input_is_none(index))
        return i64_const({fallback});
    return std::make_shared<op::v1::Reshape>(as_type(ctx.input(index), element::i64), i64_const({1}), false);
}

OutputVector slice(const NodeContext& ctx) {
    const int64_t axis = ctx.const_int(1, 0);
    return {std::make_shared<op::v8::Slice>(ctx.input(0), bound(ctx, 2, 0), bound(ctx, 3, INT64_MAX),
                                            bound(ctx, 4, 1), i64_const({axis}))};
}

// select(self, dim, index) and index_select(self, dim, indices).
OutputVector select(const NodeContext& ctx) {
    return {std::make_shared<op::v8::Gather>(ctx.input(0), as_type(ctx.input(2), element::i64),
                                             i64_scalar(ctx.const_int(1)))};
}

OutputVector gather(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    return {std::make_shared<op::v6::GatherElements>(x, as_type(ctx.input(2), element::i64),
                                                     normalized_axis(ctx, x, ctx.const_int(1)))};
}

// Index tensors from the first axis on as GatherND/ScatterND coordinates [..., k]: broadcast
// together and counted from the end where negative.
Output<Node> coordinates(const Output<Node>& x, const OutputVector& indices) {
    const auto shape = std::make_shared<op::v3::ShapeOf>(x);
    Output<Node> zero = i64_scalar(0);
    for (const auto& i : indices)
        zero = std::make_shared<op::v1::Add>(zero, std::make_shared<op::v1::Multiply>(as_type(i, element::i64), i64_scalar(0)));
    const auto common = std::make_shared<op::v3::ShapeOf>(zero);
    OutputVector columns;
    for (size_t k = 0; k < indices.size(); ++k) {
        const auto i = as_type(indices[k], element::i64);
        const auto length = std::make_shared<op::v8::Gather>(shape, i64_scalar(static_cast<int64_t>(k)), i64_scalar(0));
        const auto wrapped = std::make_shared<op::v1::Select>(std::make_shared<op::v1::Less>(i, i64_scalar(0)),
                                                              std::make_shared<op::v1::Add>(i, length), i);
        const auto full = std::make_shared<op::v3::Broadcast>(wrapped, common);
        columns.push_back(std::make_shared<op::v0::Unsqueeze>(full, i64_scalar(-1)));
    }
    return std::make_shared<op::v0::Concat>(columns, -1);
}

// The index tensors of x[e0, e1, ...] and the axis each picks along; an empty entry (a full
// slice) skips an axis, and a boolean mask becomes one index per axis it covers: its true
// positions.
struct Picks {
    std::vector<int64_t> axes;
    OutputVector indices;
};

Picks picks(const NodeContext& ctx) {
    Picks picks;
    int64_t axis = 0;
    for (const auto& entry : ctx.input_list(1)) {
        if (!entry.get_node()) {
            ++axis;
            continue;
        }
        const auto type = entry.get_element_type();
        FRONT_END_OP_CONVERSION_CHECK(type.is_integral_number() || type == element::boolean, ctx.where(),
                                      ": indices must be integer or boolean tensors, not ", type);
        if (type != element::boolean) {
            picks.axes.push_back(axis++);
            picks.indices.push_back(as_type(entry, element::i64));
            continue;
        }
        const auto positions = std::make_shared<op::v3::NonZero>(entry, element::i64);  // [mask rank, count]
        for (int64_t k = 0; k < rank_of(ctx, entry); ++k) {
            picks.axes.push_back(axis++);
            picks.indices.push_back(std::make_shared<op::v8::Gather>(positions, i64_scalar(k), i64_scalar(0)));
        }
    }
    FRONT_END_OP_CONVERSION_CHECK(!picks.indices.empty(), ctx.where(), ": no index tensor");
    return picks;
}

// The permutation that undoes `order`.
std::vector<int64_t> inverse_of(const std::vector<int64_t>& order) {
    std::vector<int64_t> inverse(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        inverse[static_cast<size_t>(order[i])] = static_cast<int64_t>(i);
    return inverse;
}

// Where x[e0, e1, ...] picks, as torch indexes: the index tensors broadcast together to a shape
// B; adjacent ones put B where their axes were, separated ones put B first, the axes no tensor
// picks along following in order. `front` is x with the indexed axes moved to the front (`order`),
// `where` the GatherND/ScatterND coordinates into it, so the picked elements come out as
// [B..., the other axes...]; `back` reorders those into torch's layout (empty: already so).
struct PickLayout {
    Output<Node> front, where;
    std::vector<int64_t> order, back;
};

PickLayout layout(const NodeContext& ctx, const Output<Node>& x, const Picks& picks) {
    const auto& axes = picks.axes;
    const int64_t rank = rank_of(ctx, x);
    PickLayout layout;
    layout.order = axes;
    for (int64_t i = 0; i < rank; ++i)
        if (std::find(axes.begin(), axes.end(), i) == axes.end())
            layout.order.push_back(i);
    layout.front = std::make_shared<op::v1::Transpose>(x, i64_const(layout.order));
    layout.where = coordinates(layout.front, picks.indices);
    const auto first = axes.front();
    if (first == 0 || axes.back() - first + 1 != static_cast<int64_t>(axes.size()))
        return layout;
    // Adjacent after `first` other axes: B goes back after those.
    int64_t b = 0;
    for (const auto& i : picks.indices)
        b = std::max(b, rank_of(ctx, i));
    for (int64_t i = 0; i < first; ++i)
        layout.back.push_back(b + i);
    for (int64_t i = 0; i < b; ++i)
        layout.back.push_back(i);
    for (int64_t i = b + first; i < b + rank - static_cast<int64_t>(axes.size()); ++i)
        layout.back.push_back(i);
    return layout;
}

// x[e0, e1, ...]: one index picks along its axis (Gather), several pick elements (GatherND).
OutputVector index(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const auto picked = picks(ctx);
    if (picked.indices.size() == 1)
        return {std::make_shared<op::v8::Gather>(x, picked.indices[0], i64_scalar(picked.axes[0]))};
    const auto [front, where, order, back] = layout(ctx, x, picked);
    const auto values = std::make_shared<op::v8::GatherND>(front, where);
    if (back.empty())
        return {values};
    return {std::make_shared<op::v1::Transpose>(values, i64_const(back))};
}

// x with the slices at `positions` (1-D i64) along `axis` replaced by those of `updates`.
Output<Node> scatter_along(const NodeContext& ctx, const Output<Node>& x, int64_t axis, const Output<Node>& positions,
                           const Output<Node>& updates) {
    const int64_t rank = rank_of(ctx, x);
    std::vector<int64_t> order{axis};
    for (int64_t i = 0; i < rank; ++i)
        if (i != axis)
            order.push_back(i);
    const auto inverse = inverse_of(order);
    const auto front = [&](const Output<Node>& v) { return std::make_shared<op::v1::Transpose>(v, i64_const(order)); };
    const auto scattered = std::make_shared<op::v3::ScatterNDUpdate>(
        front(x), std::make_shared<op::v0::Unsqueeze>(positions, i64_scalar(-1)), front(as_type(updates, x.get_element_type())));
    return std::make_shared<op::v1::Transpose>(scattered, i64_const(inverse));
}

// A slice bound counted from the end where negative, clipped to the axis length.
Output<Node> clipped_bound(const NodeContext& ctx, size_t index, int64_t fallback, const Output<Node>& length) {
    const int64_t value = ctx.const_int(index, fallback);
    const auto v = value < 0 ? std::make_shared<op::v1::Add>(length, i64_scalar(value))->output(0) : i64_scalar(value);
    return std::make_shared<op::v1::Minimum>(v, length);
}

// slice_scatter(self, src, dim, start, end, step)
OutputVector slice_scatter(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const int64_t axis = normalized_axis(ctx, x, ctx.const_int(2, 0));
    const auto length = std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x), i64_scalar(axis),
                                                         i64_scalar(0));
    const auto positions = std::make_shared<op::v4::Range>(clipped_bound(ctx, 3, 0, length),
                                                           clipped_bound(ctx, 4, INT64_MAX, length),
                                                           i64_scalar(ctx.const_int(5, 1)), element::i64);
    return {scatter_along(ctx, x, axis, positions, ctx.input(1))};
}

// select_scatter(self, src, dim, index)
OutputVector select_scatter(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const int64_t axis = normalized_axis(ctx, x, ctx.const_int(2));
    const auto length = std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x), i64_scalar(axis),
                                                         i64_scalar(0));
    const int64_t at = ctx.const_int(3);
    const auto position = at < 0 ? std::make_shared<op::v1::Add>(length, i64_scalar(at))->output(0) : i64_scalar(at);
    const auto positions = std::make_shared<op::v1::Reshape>(position, i64_const({1}), false);
    return {scatter_along(ctx, x, axis, positions, std::make_shared<op::v0::Unsqueeze>(ctx.input(1), i64_scalar(axis)))};
}

// index_put(self, indices, values, accumulate): x[e0, e1, ...] = v, v broadcast to the shape
// x[e0, e1, ...] has (accumulate adds). One boolean mask over x's leading axes with one value
// is a selection.
OutputVector index_put(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const auto values = as_type(ctx.input(2), x.get_element_type());
    const bool accumulate = ctx.const_bool(3, false);
    const auto entries = ctx.input_list(1);
    const auto& value_rank = values.get_partial_shape().rank();
    if (entries.size() == 1 && entries[0].get_node() && entries[0].get_element_type() == element::boolean &&
        !accumulate && value_rank.is_static() && value_rank.get_length() == 0) {
        auto mask = entries[0];
        const int64_t missing = rank_of(ctx, x) - rank_of(ctx, mask);
        for (int64_t k = 0; k < missing; ++k)
            mask = std::make_shared<op::v0::Unsqueeze>(mask, i64_scalar(-1));
        return {std::make_shared<op::v1::Select>(mask, values, x)};
    }
    const auto picked = picks(ctx);
    const auto [front, where, order, back] = layout(ctx, x, picked);
    // The picked elements' shape in the front layout: B, then the axes the indices leave.
    const auto lead = std::make_shared<op::v8::Slice>(std::make_shared<op::v3::ShapeOf>(where), i64_const({0}),
                                                      i64_const({-1}), i64_const({1}));
    const auto rest = std::make_shared<op::v8::Slice>(std::make_shared<op::v3::ShapeOf>(front),
                                                      i64_const({static_cast<int64_t>(picked.indices.size())}),
                                                      i64_const({INT64_MAX}), i64_const({1}));
    const auto shape = std::make_shared<op::v0::Concat>(OutputVector{lead, rest}, 0);
    Output<Node> updates;
    if (back.empty()) {
        updates = std::make_shared<op::v3::Broadcast>(values, shape);
    } else {
        // v has torch's layout of the picked elements: broadcast there, then brought to the front one.
        const auto torch_shape = std::make_shared<op::v8::Gather>(shape, i64_const(back), i64_scalar(0));
        updates = std::make_shared<op::v1::Transpose>(std::make_shared<op::v3::Broadcast>(values, torch_shape),
                                                      i64_const(inverse_of(back)));
    }
    const auto scattered = std::make_shared<op::v15::ScatterNDUpdate>(front, where, updates, accumulate ? "sum" : "none");
    return {std::make_shared<op::v1::Transpose>(scattered, i64_const(inverse_of(order)))};
}

// fill(self, value) and copy(self, src): the value in self's type, broadcast to self's shape.
OutputVector fill(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    return {std::make_shared<op::v3::Broadcast>(as_type(ctx.input(1), x.get_element_type()),
                                                std::make_shared<op::v3::ShapeOf>(x))};
}

// -1 keeps an axis: as 1 it broadcasts to the input's length.
OutputVector expand(const NodeContext& ctx) {
    const auto sizes = as_type(ctx.input(1), element::i64);
    const auto ones = std::make_shared<op::v1::Maximum>(sizes, i64_scalar(1));
    return {std::make_shared<op::v3::Broadcast>(ctx.input(0), ones, op::BroadcastType::BIDIRECTIONAL)};
}

OutputVector repeat(const NodeContext& ctx) {
    return {std::make_shared<op::v0::Tile>(ctx.input(0), as_type(ctx.input(1), element::i64))};
}

OutputVector sym_size(const NodeContext& ctx) {
    const auto shape = std::make_shared<op::v3::ShapeOf>(ctx.input(0));
    return {std::make_shared<op::v8::Gather>(shape, i64_scalar(ctx.const_int(1)), i64_scalar(0))};
}

OutputVector to_type(const NodeContext& ctx, size_t dtype_index) {
    const auto x = ctx.input(0);
    return {as_type(x, ctx.const_type(dtype_index, x.get_element_type()))};
}

// arange(end), arange(start, end), arange(start, end, step), each followed by dtype, layout,
// device, pin_memory. Without a dtype torch makes i64 from integer bounds, the default float
// type otherwise.
OutputVector arange(const NodeContext& ctx) {
    const size_t bounds = ctx.get_input_size() - 4;
    const auto start = bounds >= 2 ? ctx.input(0) : i64_scalar(0);
    const auto end = ctx.input(bounds >= 2 ? 1 : 0);
    const auto step = bounds == 3 ? ctx.input(2) : i64_scalar(1);
    const bool integral = !start.get_element_type().is_real() && !end.get_element_type().is_real() &&
                          !step.get_element_type().is_real();
    const auto type = ctx.const_type(bounds, integral ? element::i64 : element::f32);
    const auto work = integral ? element::i64 : element::f64;
    const auto range = std::make_shared<op::v4::Range>(as_type(start, work), as_type(end, work), as_type(step, work),
                                                       work);
    return {as_type(range, type)};
}

// A tensor of `shape` filled with `value`.
Output<Node> filled(const Output<Node>& shape, const Output<Node>& value, const element::Type& type) {
    return std::make_shared<op::v3::Broadcast>(as_type(value, type), as_type(shape, element::i64));
}

Output<Node> number(double value) { return op::v0::Constant::create(element::f64, Shape{}, {value}); }

// zeros/ones(size, dtype, ...); full(size, value, dtype, ...).
OutputVector factory(const NodeContext& ctx, double value) {
    return {filled(ctx.input(0), number(value), ctx.const_type(1, element::f32))};
}

OutputVector full(const NodeContext& ctx) {
    const auto value = ctx.input(1);
    const auto fallback = value.get_element_type().is_real() ? element::f32 : value.get_element_type();
    return {filled(ctx.input(0), value, ctx.const_type(2, fallback))};
}

// zeros_like/ones_like(self, dtype, ...); full_like(self, value, dtype, ...).
OutputVector factory_like(const NodeContext& ctx, const Output<Node>& value, size_t dtype_index) {
    const auto x = ctx.input(0);
    return {filled(std::make_shared<op::v3::ShapeOf>(x), value, ctx.const_type(dtype_index, x.get_element_type()))};
}

// new_zeros/new_ones(self, size, dtype, ...).
OutputVector factory_new(const NodeContext& ctx, double value) {
    const auto x = ctx.input(0);
    return {filled(ctx.input(1), number(value), ctx.const_type(2, x.get_element_type()))};
}

// split(self, split_size, dim) and split_with_sizes(self, sizes, dim); chunk(self, chunks, dim).
// The number of parts is the number of values the graph reads. A chunk size known only at run
// time (a dynamic axis) cuts with slices.
OutputVector split_by(const NodeContext& ctx, const Output<Node>& x, int64_t axis, const Output<Node>& size) {
    const size_t count = ctx.num_outputs();
    const auto step = as_type(size, element::i64);
    OutputVector parts;
    for (size_t k = 0; k < count; ++k) {
        const auto at = [&](size_t n) {
            return std::make_shared<op::v1::Reshape>(std::make_shared<op::v1::Multiply>(step, i64_scalar(static_cast<int64_t>(n))),
                                                     i64_const({1}), false);
        };
        const Output<Node> end = k + 1 == count ? i64_const({INT64_MAX}) : at(k + 1)->output(0);
        parts.push_back(std::make_shared<op::v8::Slice>(x, at(k), end, i64_const({1}), i64_const({axis})));
    }
    return parts;
}

OutputVector split(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const int64_t axis = normalized_axis(ctx, x, ctx.const_int(2, 0));
    const auto sizes = ctx.input(1);
    const auto rank = sizes.get_partial_shape().rank();
    if (rank.is_static() && rank.get_length() == 0)  // one chunk size
        return split_by(ctx, x, axis, sizes);
    return std::make_shared<op::v1::VariadicSplit>(x, i64_scalar(axis), sizes)->outputs();
}

OutputVector chunk(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const int64_t axis = normalized_axis(ctx, x, ctx.const_int(2, 0));
    const int64_t chunks = ctx.const_int(1);
    // ceil(length / chunks)
    const auto length = std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x), i64_scalar(axis),
                                                         i64_scalar(0));
    const auto size = std::make_shared<op::v1::Divide>(std::make_shared<op::v1::Add>(length, i64_scalar(chunks - 1)),
                                                       i64_scalar(chunks), true);
    return split_by(ctx, x, axis, size);
}

OutputVector unbind(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const int64_t axis = normalized_axis(ctx, x, ctx.const_int(1, 0));
    const auto parts = std::make_shared<op::v1::Split>(x, i64_scalar(axis), ctx.num_outputs());
    OutputVector outputs;
    for (const auto& part : parts->outputs())
        outputs.push_back(std::make_shared<op::v15::Squeeze>(part, i64_const({axis})));
    return outputs;
}

// cumsum(self, dim, dtype): without a dtype torch sums integers and booleans as i64.
OutputVector cumsum(const NodeContext& ctx) {
    auto x = to_type(ctx, 2)[0];
    if (!x.get_element_type().is_real())
        x = as_type(x, element::i64);
    return {std::make_shared<op::v0::CumSum>(x, i64_scalar(ctx.const_int(1)))};
}

// diff(self, n=1, dim=-1, prepend=None, append=None): n rounds of the difference of neighbours
// along dim after prepend and append are joined on; booleans give whether neighbours differ.
OutputVector diff(const NodeContext& ctx) {
    const auto present = [&](size_t i) { return ctx.get_input_size() > i && !ctx.input_is_none(i); };
    const int64_t axis = normalized_axis(ctx, ctx.input(0), ctx.const_int(2, -1));
    OutputVector parts;
    if (present(3))
        parts.push_back(ctx.input(3));
    parts.push_back(ctx.input(0));
    if (present(4))
        parts.push_back(ctx.input(4));
    Output<Node> x = parts.size() == 1 ? parts[0] : std::make_shared<op::v0::Concat>(common_type(parts), axis)->output(0);
    const auto axes = i64_const({axis}), step = i64_const({1});
    for (int64_t round = 0; round < ctx.const_int(1, 1); ++round) {
        const auto later = std::make_shared<op::v8::Slice>(x, i64_const({1}), i64_const({INT64_MAX}), step, axes);
        const auto earlier = std::make_shared<op::v8::Slice>(x, i64_const({0}), i64_const({-1}), step, axes);
        if (x.get_element_type() == element::boolean)
            x = std::make_shared<op::v1::NotEqual>(later, earlier);
        else
            x = std::make_shared<op::v1::Subtract>(later, earlier);
    }
    return {x};
}

// Reductions over dims (all axes when None or empty) with keepdim and an optional dtype:
// sum/mean(self, dim, keepdim, dtype), amax(self, dim, keepdim); without dims: sum/mean(self, dtype).
template <class Reduce>
OutputVector reduce(const NodeContext& ctx) {
    auto x = ctx.input(0);
    const bool whole = ctx.get_input_size() <= 2;
    const size_t dtype_index = whole ? 1 : 3;
    if (ctx.get_input_size() > dtype_index)
        x = as_type(x, ctx.const_type(dtype_index, x.get_element_type()));
    std::vector<int64_t> axes = whole ? std::vector<int64_t>{} : ctx.const_ints(1, {});
    if (axes.empty())
        for (int64_t i = 0; i < rank_of(ctx, x); ++i)
            axes.push_back(i);
    if (!x.get_element_type().is_real() && std::is_same_v<Reduce, op::v1::ReduceSum>)
        x = as_type(x, element::i64);  // torch sums integers and booleans as i64
    return {std::make_shared<Reduce>(x, i64_const(axes), whole ? false : ctx.const_bool(2, false))};
}

}  // namespace

void add_shape(Translators& t) {
    for (const char* name : {"aten::view", "aten::reshape", "aten::_unsafe_view"})
        t[name] = reshape;
    t["aten::flatten"] = flatten;
    t["aten::unflatten"] = unflatten;
    t["aten::permute"] = permute;
    t["aten::transpose"] = transpose;
    t["aten::swapaxes"] = transpose;
    t["aten::t"] = transpose;
    t["aten::unsqueeze"] = unsqueeze;
    t["aten::squeeze"] = squeeze;
    t["aten::cat"] = cat;
    t["aten::concat"] = cat;
    t["aten::stack"] = stack;
    t["aten::slice"] = slice;
    t["aten::select"] = select;
    t["aten::index_select"] = select;
    t["aten::gather"] = gather;
    t["aten::expand"] = expand;
    t["aten::index"] = index;
    t["aten::slice_scatter"] = slice_scatter;
    t["aten::select_scatter"] = select_scatter;
    t["aten::index_put"] = index_put;
    t["aten::fill"] = fill;
    t["aten::copy"] = fill;
    t["aten::repeat"] = repeat;
    t["aten::sym_size"] = sym_size;
    for (const char* name : {"aten::clone", "aten::contiguous", "aten::alias", "aten::detach", "aten::lift_fresh_copy"})
        t[name] = identity;
    t["aten::_to_copy"] = [](const NodeContext& ctx) { return to_type(ctx, 1); };
    t["aten::to"] = [](const NodeContext& ctx) { return to_type(ctx, 1); };
    t["aten::type_as"] = [](const NodeContext& ctx) {
        return OutputVector{as_type(ctx.input(0), ctx.input(1).get_element_type())};
    };
    t["aten::arange"] = arange;
    t["aten::zeros"] = [](const NodeContext& ctx) { return factory(ctx, 0.0); };
    t["aten::ones"] = [](const NodeContext& ctx) { return factory(ctx, 1.0); };
    t["aten::full"] = full;
    t["aten::zeros_like"] = [](const NodeContext& ctx) { return factory_like(ctx, number(0.0), 1); };
    t["aten::ones_like"] = [](const NodeContext& ctx) { return factory_like(ctx, number(1.0), 1); };
    t["aten::full_like"] = [](const NodeContext& ctx) { return factory_like(ctx, ctx.input(1), 2); };
    t["aten::new_zeros"] = [](const NodeContext& ctx) { return factory_new(ctx, 0.0); };
    t["aten::new_ones"] = [](const NodeContext& ctx) { return factory_new(ctx, 1.0); };
    t["aten::split"] = split;
    t["aten::split_with_sizes"] = split;
    t["aten::chunk"] = chunk;
    t["aten::unbind"] = unbind;
    t["aten::cumsum"] = cumsum;
    t["aten::diff"] = diff;
    t["aten::sum"] = reduce<op::v1::ReduceSum>;
    t["aten::mean"] = reduce<op::v1::ReduceMean>;
    t["aten::amax"] = [](const NodeContext& ctx) {
        auto x = ctx.input(0);
        auto axes = ctx.const_ints(1, {});
        if (axes.empty())
            for (int64_t i = 0; i < rank_of(ctx, x); ++i)
                axes.push_back(i);
        return OutputVector{std::make_shared<op::v1::ReduceMax>(x, i64_const(axes), ctx.const_bool(2, false))};
    };
}

}  // namespace qx::frontend::pytorch
