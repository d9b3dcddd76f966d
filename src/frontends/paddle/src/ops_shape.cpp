// Translators of shapes and constants: reshape, flatten, transpose, (un)squeeze, slice, stack,
// concat, shape, and the fill operations that make constants.
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/op/variadic_split.hpp"
#include "translators.hpp"

namespace qx::frontend::paddle {
namespace {

// Used wherever shape or axis values of any integer type must feed i64-only inputs.
Output<Node> as_i64(const Output<Node>& x) { return as_type(x, element::i64); }

// The values of a port as one 1-D i64 tensor: a tensor flattened, or scalars joined (a vector
// input); the attribute `name` when the port is empty.
Output<Node> int_list(const NodeContext& ctx, const std::string& port, const std::string& name) {
    // An empty or absent port falls back to the attribute, which must then exist.
    const OutputVector values = ctx.inputs(port);
    if (values.empty())
        return i64_const(ctx.ints(name));
    OutputVector parts;
    // Each value is converted to i64 and flattened, so three scalar inputs 2, 3 and 4 become the
    // [3] tensor {2, 3, 4}.
    for (const auto& v : values)
        parts.push_back(std::make_shared<op::v1::Reshape>(as_i64(v), i64_const({-1}), false));
    return parts.size() == 1 ? parts[0] : std::make_shared<op::v0::Concat>(parts, 0)->output(0);
}

NamedOutputs reshape(const NodeContext& ctx) {
    // special_zero is true, so a 0 in the target copies the input's dimension at that position,
    // and a -1 is inferred.
    return out(std::make_shared<op::v1::Reshape>(ctx.get_input("X"), int_list(ctx, "Shape", "shape"), true));
}

// Dimensions start_axis..stop_axis joined into one.
NamedOutputs flatten(const NodeContext& ctx) {
    const auto x = ctx.get_input("X");
    const int64_t rank = known_rank(ctx, x);
    // A rank-0 input becomes a one-element [1] tensor, with no axes to check.
    if (rank == 0)
        return out(std::make_shared<op::v1::Reshape>(x, i64_const({1}), false));
    // start_axis defaults to 1 and stop_axis to -1; after normalisation they must satisfy 0 <=
    // start <= stop < rank.
    const int64_t start = normalized_axis(ctx, x, ctx.get_attribute<int64_t>("start_axis", 1));
    const int64_t stop = normalized_axis(ctx, x, ctx.get_attribute<int64_t>("stop_axis", -1));
    FRONT_END_OP_CONVERSION_CHECK(0 <= start && start <= stop && stop < rank, ctx.where(), ": bad flatten axes");
    const auto shape = std::make_shared<op::v3::ShapeOf>(x);
    auto dims = [&](int64_t from, int64_t to) -> Output<Node> {
        return std::make_shared<op::v8::Slice>(shape, i64_const({from}), i64_const({to}), i64_const({1}));
    };
    // The target is the kept leading dims, then -1, then the kept trailing dims: x [2, 3, 4, 5]
    // with start 1 and stop 2 gives [2, -1, 5], which resolves to [2, 12, 5]. The dims are sliced
    // from the runtime shape, so dynamic sizes pass through.
    const auto target = std::make_shared<op::v0::Concat>(OutputVector{dims(0, start), i64_const({-1}), dims(stop + 1, rank)}, 0);
    return out(std::make_shared<op::v1::Reshape>(x, target, false));
}

NamedOutputs transpose(const NodeContext& ctx) {
    // perm is a required integer-array attribute.
    return out(std::make_shared<op::v1::Transpose>(ctx.get_input("X"), i64_const(ctx.ints("perm"))));
}

NamedOutputs unsqueeze(const NodeContext& ctx) {
    // The axes come from the Axes port (flattened to i64) or from the axis attribute.
    return out(std::make_shared<op::v0::Unsqueeze>(ctx.get_input("X"), int_list(ctx, "Axes", "axis")));
}

NamedOutputs squeeze(const NodeContext& ctx) {
    // Squeeze axes must be written constants; an empty list builds a Squeeze with no axes input.
    const auto axes = ctx.const_ints("Axes", "axis");
    if (axes.empty())
        return out(std::make_shared<op::v0::Squeeze>(ctx.get_input("X")));
    return out(std::make_shared<op::v0::Squeeze>(ctx.get_input("X"), i64_const(axes)));
}

// Input[starts:ends] along `axes`, then the axes in decrease_axis dropped.
NamedOutputs slice(const NodeContext& ctx) {
    // axes is required, and every slice step is 1.
    const auto axes = ctx.ints("axes");
    const auto x = ctx.get_input("Input");
    // Starts and ends each come from their tensor port when given, or else from the attributes.
    Output<Node> y = std::make_shared<op::v8::Slice>(x, int_list(ctx, "StartsTensor", "starts"),
                                                     int_list(ctx, "EndsTensor", "ends"),
                                                     i64_const(std::vector<int64_t>(axes.size(), 1)), i64_const(axes));
    // decrease_axis (default empty) then drops sliced axes: x [4, 5] with axes {0}, starts {1},
    // ends {2} and decrease {0} gives [1, 5], then [5].
    const auto decrease = ctx.ints("decrease_axis", {});
    if (!decrease.empty())
        y = std::make_shared<op::v0::Squeeze>(y, i64_const(decrease));
    return out(y);
}

NamedOutputs stack(const NodeContext& ctx) {
    const OutputVector values = ctx.inputs("X");
    FRONT_END_OP_CONVERSION_CHECK(!values.empty(), ctx.where(), ": nothing to stack");
    // The axis is normalised against rank + 1, since the output gains a dimension. Two [2, 3]
    // inputs stacked on axis -1 use axis 2, so each becomes [2, 3, 1] and the result [2, 3, 2].
    const int64_t axis =
        normalized_axis(ctx, ctx.get_attribute<int64_t>("axis", 0), values[0].get_partial_shape().rank() + 1);
    OutputVector parts;
    for (const auto& v : values)
        parts.push_back(std::make_shared<op::v0::Unsqueeze>(v, i64_const({axis})));
    // The result goes to port Y rather than Out.
    return {{"Y", {std::make_shared<op::v0::Concat>(parts, axis)}}};
}

NamedOutputs concat(const NodeContext& ctx) {
    const OutputVector values = ctx.inputs("X");
    FRONT_END_OP_CONVERSION_CHECK(!values.empty(), ctx.where(), ": nothing to join");
    // The axis comes from the Axis port's constants or the axis attribute, and must be exactly one
    // value.
    const auto axis = ctx.const_ints("Axis", "axis");
    FRONT_END_OP_CONVERSION_CHECK(axis.size() == 1, ctx.where(), ": the axis must be one integer");
    // A negative axis is normalised against the first input.
    return out(std::make_shared<op::v0::Concat>(values, normalized_axis(ctx, values[0], axis[0])));
}

// X cut along Axis into pieces of the sizes in Sections (one of them may be -1), or into `num`
// equal pieces; the pieces form the vector output.
NamedOutputs split(const NodeContext& ctx) {
    const auto x = ctx.get_input("X");
    const auto axis = ctx.const_ints("Axis", "axis");
    FRONT_END_OP_CONVERSION_CHECK(axis.size() == 1, ctx.where(), ": the axis must be one integer");
    // Split and VariadicSplit take the axis as a scalar i64 constant.
    const auto axis_value = op::v0::Constant::create(element::i64, Shape{}, {normalized_axis(ctx, x, axis[0])});
    std::shared_ptr<Node> pieces;
    // split and split_with_num share this translator, and the op type chooses the form.
    if (ctx.get_op_type() == "split_with_num") {
        const int64_t num = ctx.get_attribute<int64_t>("num");
        // Bounded first: every piece is an output of the node.
        FRONT_END_OP_CONVERSION_CHECK(num > 0 && num <= 65536, ctx.where(), ": num must be in [1, 65536]");
        pieces = std::make_shared<op::v1::Split>(x, axis_value, static_cast<size_t>(num));
    } else {
        // Sections may hold one -1, which is inferred: [2, -1] on a dimension of 5 gives pieces of
        // 2 and 3.
        pieces = std::make_shared<op::v1::VariadicSplit>(x, axis_value, int_list(ctx, "Sections", "sections"));
    }
    // Every piece goes into port Out as one vector output.
    return {{"Out", pieces->outputs()}};
}

NamedOutputs shape_of(const NodeContext& ctx, const element::Type& type) {
    // The caller picks the element type: i64 for shape64, i32 for shape.
    return out(std::make_shared<op::v3::ShapeOf>(ctx.get_input("Input"), type));
}

Shape static_shape(const NodeContext& ctx, const std::vector<int64_t>& dims) {
    Shape shape;
    for (int64_t d : dims) {
        // A negative size such as -1 is rejected, so a fill shape must be fully known.
        FRONT_END_OP_CONVERSION_CHECK(d >= 0, ctx.where(), ": a fill shape needs known sizes");
        shape.push_back(static_cast<size_t>(d));
    }
    return shape;
}

NamedOutputs full(const NodeContext& ctx) {
    const auto type = ctx.get_attribute<element::Type>("dtype");
    // The shape defaults to empty, a scalar; the byte size is checked before any Constant is
    // built.
    const auto shape = static_shape(ctx, ctx.ints("shape", {}));
    check_fill_size(ctx.where(), type, shape);
    // The value attribute is read as a double and given to Constant::create as its only value.
    return out(op::v0::Constant::create(type, shape, {ctx.get_attribute<double>("value")}));
}

NamedOutputs full_int_array(const NodeContext& ctx) {
    const auto values = ctx.ints("value");
    const auto type = ctx.get_attribute<element::Type>("dtype", element::i64);
    // The constant's shape is [n] for n values, and dtype defaults to i64.
    return out(op::v0::Constant::create(type, Shape{values.size()}, values));
}

// A tensor of `Shape` filled with the one value of `Value`.
NamedOutputs full_with_tensor(const NodeContext& ctx) {
    // Value is reshaped to an empty target shape, so it must hold exactly one element.
    const auto scalar = std::make_shared<op::v1::Reshape>(ctx.get_input("Value"), i64_const({}), false);
    // dtype defaults to Value's own type; the scalar is then broadcast to the shape from the Shape
    // port or attribute.
    const auto value = as_type(scalar, ctx.get_attribute<element::Type>("dtype", scalar->get_element_type()));
    return out(std::make_shared<op::v3::Broadcast>(value, int_list(ctx, "Shape", "shape")));
}

}  // namespace

// Aliases with a trailing underscore share the entry of the plain name.
void add_shape(Translators& t) {
    const std::vector<std::string> x{"X"}, o{"Out"};
    t["reshape"] = t["reshape_"] = {{"X", "Shape"}, o, reshape};
    t["flatten"] = t["flatten_"] = {x, o, flatten};
    t["transpose"] = {x, o, transpose};
    t["unsqueeze"] = t["unsqueeze_"] = {{"X", "Axes"}, o, unsqueeze};
    t["squeeze"] = t["squeeze_"] = {{"X", "Axes"}, o, squeeze};
    t["slice"] = {{"Input", "StartsTensor", "EndsTensor"}, o, slice};
    t["stack"] = {x, {"Y"}, stack};
    t["concat"] = {{"X", "Axis"}, o, concat};
    t["split"] = {{"X", "Sections", "Axis"}, o, split};
    t["split_with_num"] = {{"X", "Axis"}, o, split};
    // shape64 and shape differ only in the element type they request.
    t["shape64"] = {{"Input"}, o, [](const NodeContext& ctx) { return shape_of(ctx, element::i64); }};
    t["shape"] = {{"Input"}, o, [](const NodeContext& ctx) { return shape_of(ctx, element::i32); }};
    // The fill operations declare no input ports and are built from attributes alone.
    t["full"] = {{}, o, full};
    t["full_int_array"] = {{}, o, full_int_array};
    t["full_with_tensor"] = {{"Value", "Shape"}, o, full_with_tensor};
}

}  // namespace qx::frontend::paddle
