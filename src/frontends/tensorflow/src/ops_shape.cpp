// Translators of constants and of operations that move, select or describe values: reshapes,
// transposes, joins and splits, slices, shapes, padding, fills and gathers.
#include "quorvix/base/tensor.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/pad.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/strided_slice.hpp"
#include "quorvix/op/tile.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/op/variadic_split.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {
namespace {

OutputVector constant(const Context& ctx) {
    return {std::make_shared<op::v0::Constant>(ctx.get_attribute<Tensor>("value"))};
}

// The index type TensorFlow asks for ("out_type"), int32 by default.
element::Type out_type(const Context& ctx) { return ctx.get_attribute<element::Type>("out_type", element::i32); }

OutputVector shape(const Context& ctx) {
    return {std::make_shared<op::v3::ShapeOf>(ctx.input(0), out_type(ctx))};
}

// Multiplies all dimensions of the i64 shape over axis 0 without keeping it, then converts the
// count to out_type; for example, an input of shape [2,3,4] gives the scalar 24.
OutputVector size(const Context& ctx) {
    const auto dims = std::make_shared<op::v3::ShapeOf>(ctx.input(0), element::i64);
    const auto count = std::make_shared<op::v1::ReduceProd>(dims, i64_const({0}), false);
    return {as_type(count, out_type(ctx))};
}

// The shape of the shape is a one-element vector holding the rank, and the reshape to an empty
// target shape makes it a scalar; for example, an input of shape [2,3,4] gives dims [2,3,4], then
// count [3], then 3.
OutputVector rank(const Context& ctx) {
    const auto dims = std::make_shared<op::v3::ShapeOf>(ctx.input(0), element::i32);
    const auto count = std::make_shared<op::v3::ShapeOf>(dims, element::i32);
    return {std::make_shared<op::v1::Reshape>(count, i64_const({}), false)};
}

OutputVector reshape(const Context& ctx) {
    return {std::make_shared<op::v1::Reshape>(ctx.input(0), ctx.input(1), false)};
}

OutputVector transpose(const Context& ctx) {
    return {std::make_shared<op::v1::Transpose>(ctx.input(0), ctx.input(1))};
}

// Requires the constant input at `index` to hold exactly one integer; otherwise conversion stops
// with the operation's location.
int64_t axis_input(const Context& ctx, size_t index) {
    const auto values = ctx.const_ints(index);
    FRONT_END_OP_CONVERSION_CHECK(values.size() == 1, ctx.where(), ": the axis must be one integer");
    return values[0];
}

// Concat carries its axis as the first input and ConcatV2 as the last, so the position is chosen
// by operation type; for example, ConcatV2(a, b, axis) reads index 2. The axis is read before the
// erase because the index refers to the original input order.
OutputVector concat(const Context& ctx) {
    OutputVector parts = ctx.inputs();
    const size_t axis_index = ctx.get_op_type() == "Concat" ? 0 : parts.size() - 1;
    const int64_t axis = axis_input(ctx, axis_index);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(axis_index));
    return {std::make_shared<op::v0::Concat>(parts, axis)};
}

// Each input gains a size-1 axis at the stacking position, resolved against rank + 1 because the
// output has one axis more; concatenating along that axis then stacks them.
OutputVector pack(const Context& ctx) {
    const int64_t axis = ctx.get_attribute<int64_t>("axis", 0);
    OutputVector parts;
    for (const auto& value : ctx.inputs()) {
        const int64_t at = normalized_axis(ctx, axis, value.get_partial_shape().rank() + 1);
        parts.push_back(std::make_shared<op::v0::Unsqueeze>(value, i64_const({at})));
    }
    return {std::make_shared<op::v0::Concat>(parts, axis)};
}

// Splits x into `num` equal parts along the axis, then squeezes that axis from each part; for
// example, [3,4] with num 3 and axis 0 gives three [1,4] parts, then three [4] values.
OutputVector unpack(const Context& ctx) {
    const auto x = ctx.input(0);
    const int64_t axis = ctx.get_attribute<int64_t>("axis", 0);
    const auto count = static_cast<size_t>(ctx.get_attribute<int64_t>("num"));
    const auto split = std::make_shared<op::v1::Split>(x, i64_const({axis}), count);
    OutputVector parts;
    for (size_t i = 0; i < count; ++i)
        parts.push_back(std::make_shared<op::v0::Squeeze>(split->output(i), i64_const({axis})));
    return parts;
}

// TensorFlow's Split lists the axis first and the value second, hence input 1 as data and input 0
// as the axis.
OutputVector split(const Context& ctx) {
    const auto count = static_cast<size_t>(ctx.get_attribute<int64_t>("num_split"));
    return std::make_shared<op::v1::Split>(ctx.input(1), ctx.input(0), count)->outputs();
}

// SplitV inputs are (value, size_splits, axis), while VariadicSplit takes data, axis and lengths,
// so inputs 1 and 2 are swapped.
OutputVector split_v(const Context& ctx) {
    return std::make_shared<op::v1::VariadicSplit>(ctx.input(0), ctx.input(2), ctx.input(1))->outputs();
}

// A bit mask as one flag per entry of a begin/end vector of `size` entries.
std::vector<int64_t> mask_flags(const Context& ctx, const std::string& name, size_t size) {
    const auto mask = ctx.get_attribute<int64_t>(name, 0);
    std::vector<int64_t> flags(size);
    // Bit i of the mask becomes entry i; for example, a mask of 5 with size 3 gives [1,0,1]. Bits
    // at or above `size` are dropped.
    for (size_t i = 0; i < size; ++i)
        flags[i] = (mask >> i) & 1;
    return flags;
}

OutputVector strided_slice(const Context& ctx) {
    const auto& begin_shape = ctx.input(1).get_partial_shape();
    // Every mask vector needs one entry per begin entry, so begin must be a vector of static
    // length.
    FRONT_END_OP_CONVERSION_CHECK(begin_shape.is_static() && begin_shape.size() == 1, ctx.where(),
                                  ": begin needs a known length");
    const size_t n = begin_shape.to_shape()[0];
    return {std::make_shared<op::v1::StridedSlice>(
        ctx.input(0), ctx.input(1), ctx.input(2), ctx.input(3), mask_flags(ctx, "begin_mask", n),
        mask_flags(ctx, "end_mask", n), mask_flags(ctx, "new_axis_mask", n), mask_flags(ctx, "shrink_axis_mask", n),
        mask_flags(ctx, "ellipsis_mask", n))};
}

// Slice(x, begin, size): a size of -1 runs to the end.
OutputVector slice(const Context& ctx) {
    const auto begin = as_type(ctx.input(1), element::i64);
    const auto size = as_type(ctx.input(2), element::i64);
    const auto dims = std::make_shared<op::v3::ShapeOf>(ctx.input(0), element::i64);
    // Where size is -1 the end is the full dimension, elsewhere begin + size; for example, dims
    // [5,6], begin [1,2] and size [-1,3] give end [5,5].
    const auto to_end = std::make_shared<op::v1::Equal>(size, i64_const({-1}));
    const auto end = std::make_shared<op::v1::Select>(to_end, dims, std::make_shared<op::v1::Add>(begin, size));
    // Steps are all 1, with one step per begin entry.
    const auto ones = std::make_shared<op::v3::Broadcast>(i64_const({1}), std::make_shared<op::v3::ShapeOf>(begin));
    return {std::make_shared<op::v8::Slice>(ctx.input(0), begin, end, ones)};
}

OutputVector squeeze(const Context& ctx) {
    const auto axes = ctx.int_list("squeeze_dims");
    // An empty squeeze_dims means every size-1 axis in TensorFlow, so no axes input is given.
    if (axes.empty())
        return {std::make_shared<op::v0::Squeeze>(ctx.input(0))};
    return {std::make_shared<op::v0::Squeeze>(ctx.input(0), i64_const(axes))};
}

OutputVector expand_dims(const Context& ctx) {
    // The axis is resolved against rank + 1, since the output has one more axis; for example, -1
    // on a rank-2 input inserts axis 2.
    const int64_t axis = normalized_axis(ctx, axis_input(ctx, 1), ctx.input(0).get_partial_shape().rank() + 1);
    return {std::make_shared<op::v0::Unsqueeze>(ctx.input(0), i64_const({axis}))};
}

// Pads come as [rank, 2] pairs (begin, end).
OutputVector pad(const Context& ctx) {
    const auto pads = ctx.const_ints(1);
    std::vector<int64_t> begin, end;
    // The paddings arrive flattened row by row, so even positions are begin entries and odd
    // positions are end entries; for example, [[1,2],[0,3]] gives begin [1,0] and end [2,3]. A
    // lone trailing value is skipped.
    for (size_t i = 0; i + 1 < pads.size(); i += 2) {
        begin.push_back(pads[i]);
        end.push_back(pads[i + 1]);
    }
    op::PadMode mode = op::PadMode::CONSTANT;
    if (ctx.get_op_type() == "MirrorPad")
        mode = ctx.get_attribute<std::string>("mode") == "REFLECT" ? op::PadMode::REFLECT : op::PadMode::SYMMETRIC;
    // Only PadV2 carries an explicit pad value, as input 2; Pad and MirrorPad use the form without
    // one.
    if (ctx.get_op_type() == "PadV2")
        return {std::make_shared<op::v12::Pad>(ctx.input(0), i64_const(begin), i64_const(end), ctx.input(2), mode)};
    return {std::make_shared<op::v12::Pad>(ctx.input(0), i64_const(begin), i64_const(end), mode)};
}

OutputVector fill(const Context& ctx) {
    // TensorFlow's Fill lists the shape first and the value second, so the value is broadcast to
    // input 0.
    return {std::make_shared<op::v3::Broadcast>(ctx.input(1), ctx.input(0))};
}

OutputVector broadcast_to(const Context& ctx) {
    // Bidirectional broadcasting lets both the data and the target shape stretch their size-1
    // dimensions.
    return {std::make_shared<op::v3::Broadcast>(ctx.input(0), ctx.input(1), op::BroadcastType::BIDIRECTIONAL)};
}

template <int Value>
OutputVector filled_like(const Context& ctx) {
    const auto x = ctx.input(0);
    // The constant is made as i64 and then converted to x's type, so one template serves every
    // element type; the shape is taken from x at run time.
    const auto value = as_type(op::v0::Constant::create(element::i64, Shape{}, {Value}), x.get_element_type());
    return {std::make_shared<op::v3::Broadcast>(value, std::make_shared<op::v3::ShapeOf>(x))};
}

OutputVector range(const Context& ctx) {
    return {std::make_shared<op::v4::Range>(ctx.input(0), ctx.input(1), ctx.input(2),
                                            ctx.get_attribute<element::Type>("Tidx", ctx.input(0).get_element_type()))};
}

OutputVector tile(const Context& ctx) { return {std::make_shared<op::v0::Tile>(ctx.input(0), ctx.input(1))}; }

OutputVector gather(const Context& ctx) {
    // Inputs are params, indices and axis; batch_dims defaults to 0.
    return {std::make_shared<op::v8::Gather>(ctx.input(0), ctx.input(1), ctx.input(2),
                                             ctx.get_attribute<int64_t>("batch_dims", 0))};
}

}  // namespace

// Several operation types share one translator: Concat and ConcatV2 share concat, which picks the
// axis position, and Pad, PadV2 and MirrorPad share pad, which picks the mode and value by
// operation type.
void add_shape(Translators& t) {
    t["Const"] = constant;
    t["Shape"] = shape;
    t["Size"] = size;
    t["Rank"] = rank;
    t["Reshape"] = reshape;
    t["Transpose"] = transpose;
    t["Concat"] = concat;
    t["ConcatV2"] = concat;
    t["Pack"] = pack;
    t["Unpack"] = unpack;
    t["Split"] = split;
    t["SplitV"] = split_v;
    t["StridedSlice"] = strided_slice;
    t["Slice"] = slice;
    t["Squeeze"] = squeeze;
    t["ExpandDims"] = expand_dims;
    t["Pad"] = pad;
    t["PadV2"] = pad;
    t["MirrorPad"] = pad;
    t["Fill"] = fill;
    t["BroadcastTo"] = broadcast_to;
    t["ZerosLike"] = filled_like<0>;
    t["OnesLike"] = filled_like<1>;
    t["Range"] = range;
    t["Tile"] = tile;
    t["GatherV2"] = gather;
}

}  // namespace qx::frontend::tensorflow
