// Translators of indexing, scatter, cumulative and Einsum operators.
#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/cum_sum.hpp"
#include "quorvix/op/depth_to_space.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/einsum.hpp"
#include "quorvix/op/floor_mod.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/gather_elements.hpp"
#include "quorvix/op/gather_nd.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/greater_eq.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/less_eq.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/non_zero.hpp"
#include "quorvix/op/one_hot.hpp"
#include "quorvix/op/pad.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/reverse_sequence.hpp"
#include "quorvix/op/scatter_elements_update.hpp"
#include "quorvix/op/scatter_nd_update.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/unique.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

// The name our scatters give the ONNX reduction.
std::string scatter_reduction(const NodeContext& ctx) {
    // An absent attribute is "none". The names add and mul are renamed, min and max pass through
    // unchanged, and any other name is refused below.
    const auto reduction = ctx.get_string("reduction", "none");
    if (reduction == "add")
        return "sum";
    if (reduction == "mul")
        return "prod";
    FRONT_END_OP_CONVERSION_CHECK(reduction == "none" || reduction == "min" || reduction == "max", ctx.where(),
                                  ": reduction '", reduction, "' is not supported");
    return reduction;
}

OutputVector gather_elements(const NodeContext& ctx) {
    return {std::make_shared<op::v6::GatherElements>(ctx.input(0), ctx.input(1), ctx.get_int("axis", 0))};
}

OutputVector gather_nd(const NodeContext& ctx) {
    // The sign check must come first, because casting a negative value to size_t would wrap it to
    // a huge count.
    const int64_t batch_dims = ctx.get_int("batch_dims", 0);
    FRONT_END_OP_CONVERSION_CHECK(batch_dims >= 0, ctx.where(), ": batch_dims must not be negative");
    return {std::make_shared<op::v8::GatherND>(ctx.input(0), ctx.input(1), static_cast<size_t>(batch_dims))};
}

OutputVector scatter_elements(const NodeContext& ctx) {
    // The axis is passed as an i64 scalar input rather than as an attribute.
    return {std::make_shared<op::v12::ScatterElementsUpdate>(ctx.input(0), ctx.input(1), ctx.input(2),
                                                             i64_scalar(ctx.get_int("axis", 0)), scatter_reduction(ctx))};
}

OutputVector scatter_nd(const NodeContext& ctx) {
    return {std::make_shared<op::v15::ScatterNDUpdate>(ctx.input(0), ctx.input(1), ctx.input(2), scatter_reduction(ctx))};
}

OutputVector non_zero(const NodeContext& ctx) {
    // The coordinates of the non-zero elements are produced as i64.
    return {std::make_shared<op::v3::NonZero>(ctx.input(0), element::i64)};
}

// values holds [off, on]; indices and depth may be of a real type.
OutputVector one_hot(const NodeContext& ctx) {
    const auto& values = ctx.input(2);
    // Element 1 of values is the on value and element 0 is the off value; OneHot takes them in the
    // order on, off.
    const auto pick = [&](int64_t i) { return std::make_shared<op::v8::Gather>(values, i64_scalar(i), i64_scalar(0)); };
    // Indices and depth are converted to i64 because the node may give them as reals. With the
    // default axis -1, the one-hot axis is placed last.
    return {std::make_shared<op::v16::OneHot>(as_i64(ctx.input(0)), as_i64(ctx.input(1)), pick(1), pick(0),
                                              ctx.get_int("axis", -1), "normalize")};
}

OutputVector cum_sum(const NodeContext& ctx) {
    // The axis input is converted to i64, and the integer attributes exclusive and reverse are
    // turned into flags.
    return {std::make_shared<op::v0::CumSum>(ctx.input(0), as_i64(ctx.input(1)), ctx.get_int("exclusive", 0) != 0,
                                             ctx.get_int("reverse", 0) != 0)};
}

// Running products as one masked product: along the axis of length n, element i multiplies the
// elements j that the mask [n(i), n(j)] selects (j <= i; j < i when exclusive; mirrored when
// reversed). The axis may be known only at run time. Costs n times the data; running products
// are used over short axes.
OutputVector cum_prod(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto rank = x.get_partial_shape().rank();
    // The rank must be known, because the mask shape below has one entry per axis plus one.
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static() && rank.get_length() > 0, ctx.where(), " needs data of a known rank");
    const int64_t r = rank.get_length();
    const bool exclusive = ctx.get_int("exclusive", 0) != 0, reverse = ctx.get_int("reverse", 0) != 0;
    // The axis in [0, r); Gather refuses one outside [-r, r).
    const Output<Node> axis = std::make_shared<op::v8::Gather>(
        std::make_shared<op::v4::Range>(i64_scalar(0), i64_scalar(r), i64_scalar(1), element::i64),
        std::make_shared<op::v1::Reshape>(as_i64(ctx.input(1)), i64_const({}), false), i64_scalar(0));
    // In the spread tensor, `next` is where the j dimension sits, and it is also the axis that is
    // reduced at the end.
    const Output<Node> next = std::make_shared<op::v1::Add>(axis, i64_scalar(1));
    // This is n, the run-time length of the cumulative axis.
    const Output<Node> length = std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x, element::i64),
                                                                 axis, i64_scalar(0));
    const auto positions = std::make_shared<op::v4::Range>(i64_scalar(0), length, i64_scalar(1), element::i64);
    // i is a column [n, 1] and j is a row [1, n], so comparing them broadcasts to an [n, n] mask.
    const Output<Node> i = std::make_shared<op::v0::Unsqueeze>(positions, i64_const({1}));
    const Output<Node> j = std::make_shared<op::v0::Unsqueeze>(positions, i64_const({0}));
    Output<Node> mask;
    // Example with n = 3, forward and inclusive: row i = 1 selects j = 0 and 1. Exclusive drops
    // the diagonal, and reverse selects j >= i instead.
    if (reverse)
        mask = exclusive ? Output<Node>(std::make_shared<op::v1::Greater>(j, i))
                         : Output<Node>(std::make_shared<op::v1::GreaterEqual>(j, i));
    else
        mask = exclusive ? Output<Node>(std::make_shared<op::v1::Less>(j, i))
                         : Output<Node>(std::make_shared<op::v1::LessEqual>(j, i));
    // The mask as [1.., n(i), n(j), ..1] with n(i) at the axis, against x with a new axis there.
    const auto pair = [](const Output<Node>& a, const Output<Node>& b) {
        return std::make_shared<op::v0::Concat>(OutputVector{std::make_shared<op::v0::Unsqueeze>(a, i64_const({0})),
                                                             std::make_shared<op::v0::Unsqueeze>(b, i64_const({0}))},
                                                0);
    };
    // Every entry starts as 1, and the entries at axis and next are set to n. Example: r = 2, axis
    // 1, n = 4 turns [1, 1, 1] into [1, 4, 4].
    const auto mask_shape = std::make_shared<op::v12::ScatterElementsUpdate>(
        i64_const(std::vector<int64_t>(static_cast<size_t>(r + 1), 1)), pair(axis, next), pair(length, length),
        i64_scalar(0));
    mask = std::make_shared<op::v1::Reshape>(mask, mask_shape, false);
    // For x [a, n, b] with axis 1, this gives [a, 1, n, b]; against the mask [1, n, n, 1], it
    // broadcasts to [a, n, n, b], with j running along x's own data.
    const auto spread = std::make_shared<op::v0::Unsqueeze>(x, axis);
    // Elements outside the mask become 1, which leaves the product unchanged. An exclusive first
    // element therefore gets 1.
    const auto selected = std::make_shared<op::v1::Select>(mask, spread, scalar_like(x, 1.0));
    // Reducing over j without keeping the dimension brings the result back to x's shape.
    return {std::make_shared<op::v1::ReduceProd>(selected, next, false)};
}

// DepthToSpace and SpaceToDepth: mode DCR (the default) puts the block outermost in the channels.
template <class SpaceDepth>
OutputVector space_depth(const NodeContext& ctx) {
    const auto mode = ctx.get_string("mode", "DCR");
    FRONT_END_OP_CONVERSION_CHECK(mode == "DCR" || mode == "CRD", ctx.where(), ": mode '", mode, "' is not supported");
    // The default of 0 means a missing blocksize is refused by the check below.
    const int64_t block = ctx.get_int("blocksize", 0);
    FRONT_END_OP_CONVERSION_CHECK(block > 0, ctx.where(), ": blocksize must be positive");
    // DCR maps to blocks_first and CRD to depth_first.
    return {std::make_shared<SpaceDepth>(ctx.input(0), mode == "DCR" ? "blocks_first" : "depth_first",
                                         static_cast<size_t>(block))};
}

OutputVector einsum(const NodeContext& ctx) {
    const auto equation = ctx.get_string("equation", "");
    std::vector<std::string> terms;
    std::string output;
    // A parse failure is turned into a conversion error that names the node and the equation.
    try {
        op::v7::Einsum::parse_equation(equation, terms, output);
    } catch (const Exception& error) {
        FRONT_END_OP_CONVERSION_CHECK(false, ctx.where(), ": the equation '", equation, "' does not parse");
    }
    // Each comma-separated term must match one input.
    FRONT_END_OP_CONVERSION_CHECK(terms.size() == ctx.input_size(), ctx.where(), ": the equation '", equation,
                                  "' has ", terms.size(), " terms for ", ctx.input_size(), " inputs");
    return {std::make_shared<op::v7::Einsum>(ctx.inputs(), equation)};
}

// The elements (or slices along the axis) whose condition is true; a shorter condition leaves the
// rest out.
OutputVector compress(const NodeContext& ctx) {
    Output<Node> x = ctx.input(0);
    int64_t axis = 0;
    // Without an axis, the data is flattened to 1-D and compressed along axis 0.
    if (ctx.has_attr("axis"))
        axis = ctx.get_int("axis", 0);
    else
        x = std::make_shared<op::v1::Reshape>(x, i64_const({-1}), false);
    // NonZero of the 1-D condition has shape [1, k], and the reshape makes it [k]. Example:
    // condition [0, 1, 1] gives indices [1, 2].
    const auto chosen = std::make_shared<op::v3::NonZero>(ctx.input(1), element::i64);
    const auto indices = std::make_shared<op::v1::Reshape>(chosen, i64_const({-1}), false);
    // v1 refuses a true condition past the end of the axis rather than gathering zeros.
    return {std::make_shared<op::v1::Gather>(x, indices, i64_scalar(axis))};
}

OutputVector unique(const NodeContext& ctx) {
    // Sorting is on unless sorted is given as 0.
    const bool sorted = ctx.get_int("sorted", 1) != 0;
    std::shared_ptr<Node> node;
    // With an axis, the unique slices are taken along it; otherwise the form without an axis input
    // is used.
    if (ctx.has_attr("axis"))
        node = std::make_shared<op::v10::Unique>(ctx.input(0), i64_scalar(ctx.get_int("axis", 0)), sorted);
    else
        node = std::make_shared<op::v10::Unique>(ctx.input(0), sorted);
    // Every output of Unique is returned in order.
    return node->outputs();
}

OutputVector reverse_sequence(const NodeContext& ctx) {
    // The defaults are batch axis 1 and time axis 0.
    return {std::make_shared<op::v0::ReverseSequence>(ctx.input(0), ctx.input(1), ctx.get_int("batch_axis", 1),
                                                      ctx.get_int("time_axis", 0))};
}

// Crops each named axis around its centre to the target length, or pads it with zeros around
// the data: a slice and a pad whose amounts are computed from the data's shape.
OutputVector center_crop_pad(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const auto rank = x.get_partial_shape().rank();
    // The rank must be known, because the default axes and the pad vectors are built per axis.
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), " needs data of a known rank");
    const int64_t r = rank.get_length();
    std::vector<int64_t> axes = ctx.get_ints("axes");
    // When no axes are given, every axis is processed.
    if (axes.empty())
        for (int64_t a = 0; a < r; ++a)
            axes.push_back(a);
    for (auto& a : axes) {
        FRONT_END_OP_CONVERSION_CHECK(a >= -r && a < r, ctx.where(), ": axis ", a, " is out of range");
        // Each axis is checked against [-r, r) and then made positive.
        a = a < 0 ? a + r : a;
    }
    const Output<Node> axes_const = i64_const(axes);
    const Output<Node> target = as_i64(ctx.input(1));
    const Output<Node> dims = std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x, element::i64),
                                                               axes_const, i64_scalar(0));
    const Output<Node> zero = i64_scalar(0), two = i64_scalar(2);
    // Example: dim 7 with target 4 gives crop 3, start 1 and stop 1 + 4 = 5, which keeps 4
    // elements. When dim is below the target, crop is 0 and the whole axis is kept.
    const auto crop = std::make_shared<op::v1::Maximum>(std::make_shared<op::v1::Subtract>(dims, target), zero);
    const Output<Node> start = std::make_shared<op::v1::Divide>(crop, two);
    const auto stop = std::make_shared<op::v1::Add>(start, std::make_shared<op::v1::Minimum>(dims, target));
    // The steps are one 1 per named axis.
    const auto ones = std::make_shared<op::v3::Broadcast>(i64_scalar(1), std::make_shared<op::v3::ShapeOf>(axes_const));
    const auto cropped = std::make_shared<op::v8::Slice>(x, start, stop, ones, axes_const);
    // Example: dim 3 with target 6 gives pad 3, before 1 and after 2, so an odd remainder goes
    // after the data. A cropped axis gets a pad of 0.
    const auto pad = std::make_shared<op::v1::Maximum>(std::make_shared<op::v1::Subtract>(target, dims), zero);
    const Output<Node> before = std::make_shared<op::v1::Divide>(pad, two);
    const Output<Node> after = std::make_shared<op::v1::Subtract>(pad, before);
    // Pads of the named axes spread over all axes.
    const auto spread = [&](const Output<Node>& amounts) {
        // This is a zero per axis, with the named axes set to their amounts.
        const auto zeros = i64_const(std::vector<int64_t>(static_cast<size_t>(r), 0));
        return std::make_shared<op::v12::ScatterElementsUpdate>(zeros, axes_const, amounts, i64_scalar(0));
    };
    // Padding uses a constant 0 of x's element type.
    return {std::make_shared<op::v12::Pad>(cropped, spread(before), spread(after), scalar_like(x, 0.0),
                                           op::PadMode::CONSTANT)};
}

// Writes update into the cache along the axis from each batch entry's write index on (wrapping
// around the cache in circular mode): a scatter whose indices are write index + position.
OutputVector tensor_scatter(const NodeContext& ctx) {
    const auto& cache = ctx.input(0);
    const auto& update = ctx.input(1);
    const auto rank = update.get_partial_shape().rank();
    // The update must have rank 2 or more, because axis 0 is the batch axis and the scatter needs
    // another axis.
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static() && rank.get_length() >= 2, ctx.where(), " needs updates of a known rank");
    const int64_t r = rank.get_length();
    // Example: r = 4 with the default -2 gives axis 2. Axis 0, in either spelling, is refused.
    int64_t axis = ctx.get_int("axis", -2);
    FRONT_END_OP_CONVERSION_CHECK(axis >= -r && axis < r && axis != 0 && axis != -r, ctx.where(), ": axis ", axis,
                                  " is out of range or the batch axis");
    axis = axis < 0 ? axis + r : axis;
    const auto mode = ctx.get_string("mode", "linear");
    FRONT_END_OP_CONVERSION_CHECK(mode == "linear" || mode == "circular", ctx.where(), ": mode '", mode, "' is not supported");
    const auto length_of = [&](const Output<Node>& value) {
        return std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(value, element::i64), i64_scalar(axis),
                                                i64_scalar(0));
    };
    // around_axis is every axis except the scatter axis; after_batch is every axis after the batch
    // axis.
    std::vector<int64_t> around_axis, after_batch;
    for (int64_t a = 0; a < r; ++a) {
        if (a != axis)
            around_axis.push_back(a);
        if (a > 0)
            after_batch.push_back(a);
    }
    // Positions [1.., seq, ..1] plus write indices [batch, 1..].
    Output<Node> indices = std::make_shared<op::v0::Unsqueeze>(
        std::make_shared<op::v4::Range>(i64_scalar(0), length_of(update), i64_scalar(1), element::i64),
        i64_const(around_axis));
    // Write indices of shape [batch] become [batch, 1, ...] and broadcast against the positions.
    // Example: write index 5 and sequence length 3 give 5, 6, 7. Without input 2, writing starts
    // at 0.
    if (ctx.has_input(2))
        indices = std::make_shared<op::v1::Add>(
            indices, std::make_shared<op::v0::Unsqueeze>(as_i64(ctx.input(2)), i64_const(after_batch)));
    // Example: with cache length 6, the indices 5, 6, 7 become 5, 0, 1.
    if (mode == "circular")
        indices = std::make_shared<op::v1::FloorMod>(indices, length_of(cache));
    // Broadcasting to the update's shape gives every update element its own target index along the
    // axis.
    indices = std::make_shared<op::v3::Broadcast>(indices, std::make_shared<op::v3::ShapeOf>(update, element::i64));
    return {std::make_shared<op::v12::ScatterElementsUpdate>(cache, indices, update, i64_scalar(axis))};
}

}  // namespace

void add_indexing_translators(TranslatorTable& table) {
    // Each translator is registered with 1 as its version argument. Scatter and ScatterElements
    // share one translator, and DepthToSpace and SpaceToDepth share the one template.
    table.add("GatherElements", 1, gather_elements);
    table.add("GatherND", 1, gather_nd);
    table.add("Scatter", 1, scatter_elements);
    table.add("ScatterElements", 1, scatter_elements);
    table.add("ScatterND", 1, scatter_nd);
    table.add("NonZero", 1, non_zero);
    table.add("OneHot", 1, one_hot);
    table.add("CumSum", 1, cum_sum);
    table.add("CumProd", 1, cum_prod);
    table.add("DepthToSpace", 1, space_depth<op::v0::DepthToSpace>);
    table.add("SpaceToDepth", 1, space_depth<op::v0::SpaceToDepth>);
    table.add("Einsum", 1, einsum);
    table.add("Compress", 1, compress);
    table.add("Unique", 1, unique);
    table.add("ReverseSequence", 1, reverse_sequence);
    table.add("CenterCropPad", 1, center_crop_pad);
    table.add("TensorScatter", 1, tensor_scatter);
}

}  // namespace qx::onnx_fe
