// Translators of convolutions, pooling, normalization, products, softmax and the recurrent layers
// (LSTM, GRU).
// Convolutions and pooling take the NCHW layout.
#include "quorvix/op/add.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/batch_norm.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/gru_sequence.hpp"
#include "quorvix/op/lstm_sequence.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/mvn.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/softmax.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translators.hpp"

namespace qx::frontend::paddle {
namespace {

// Accepts NCHW (the default) and AnyLayout; any other data_format value raises an error that names
// the operation.
void check_nchw(const NodeContext& ctx) {
    const auto layout = ctx.get_attribute<std::string>("data_format", "NCHW");
    FRONT_END_OP_CONVERSION_CHECK(layout == "NCHW" || layout == "AnyLayout", ctx.where(), ": data format ", layout,
                                  " is not supported (only NCHW)");
}

// Paddings [h, w] or [top, bottom, left, right] as begin and end lists.
std::pair<std::vector<int64_t>, std::vector<int64_t>> pads(const NodeContext& ctx, const std::vector<int64_t>& p) {
    // Two values are symmetric: [1, 2] pads 1 at top and bottom and 2 at left and right. Four
    // values [t, b, l, r] become begin [t, l] and end [b, r]; any other count is an error.
    if (p.size() == 2)
        return {p, p};
    FRONT_END_OP_CONVERSION_CHECK(p.size() == 4, ctx.where(), ": paddings must hold 2 or 4 values");
    return {{p[0], p[2]}, {p[1], p[3]}};
}

// SAME maps to SAME_UPPER, which puts the extra row or column of an odd total pad at the end.
// VALID means no padding. Any other value, unknown ones included, is EXPLICIT and uses the
// paddings attribute.
op::PadType pad_type(const NodeContext& ctx) {
    const auto algorithm = ctx.get_attribute<std::string>("padding_algorithm", "EXPLICIT");
    if (algorithm == "SAME")
        return op::PadType::SAME_UPPER;
    if (algorithm == "VALID")
        return op::PadType::VALID;
    return op::PadType::EXPLICIT;
}

// Builds a core coordinate type such as Strides, Shape or CoordinateDiff from the int64 range.
template <class T>
T as(const std::vector<int64_t>& values) {
    return T(values.begin(), values.end());
}

NamedOutputs conv2d(const NodeContext& ctx) {
    check_nchw(ctx);
    const auto x = ctx.get_input("Input");
    auto filter = ctx.get_input("Filter");
    const auto [begin, end] = pads(ctx, ctx.ints("paddings", {0, 0}));
    const auto strides = as<Strides>(ctx.ints("strides", {1, 1}));
    const auto dilations = as<Strides>(ctx.ints("dilations", {1, 1}));
    const int64_t groups = ctx.get_attribute<int64_t>("groups", 1);
    const auto type = pad_type(ctx);
    // depthwise_conv2d shares this translator; a group count of 1 (the default) gives a plain
    // convolution, and any other value a grouped one.
    if (groups == 1)
        return {{"Output", {std::make_shared<op::v1::Convolution>(x, filter, strides, as<CoordinateDiff>(begin),
                                                                   as<CoordinateDiff>(end), dilations, type)}}};
    // [O, I/g, kh, kw] -> [g, O/g, I/g, kh, kw]
    const auto& shape = filter.get_partial_shape();
    // The reshape needs concrete sizes, so a dynamic or non-4-D filter and a non-positive group
    // count are rejected. With 4 groups, the filter [32, 1, 3, 3] becomes [4, 8, 1, 3, 3].
    FRONT_END_OP_CONVERSION_CHECK(shape.is_static() && shape.size() == 4 && groups > 0, ctx.where(),
                                  ": a grouped convolution needs a filter of known shape");
    const auto s = shape.to_shape();
    const auto g = static_cast<size_t>(groups);
    // special_zero is false, so every target size is taken literally.
    filter = std::make_shared<op::v1::Reshape>(
        filter, i64_const({groups, static_cast<int64_t>(s[0] / g), static_cast<int64_t>(s[1]), static_cast<int64_t>(s[2]),
                           static_cast<int64_t>(s[3])}),
        false);
    return {{"Output", {std::make_shared<op::v1::GroupConvolution>(x, filter, strides, as<CoordinateDiff>(begin),
                                                                    as<CoordinateDiff>(end), dilations, type)}}};
}

NamedOutputs batch_norm(const NodeContext& ctx) {
    check_nchw(ctx);
    // Inference form with the running Mean and Variance; only Y is produced.
    return {{"Y", {std::make_shared<op::v5::BatchNormInference>(ctx.get_input("X"), ctx.get_input("Scale"),
                                                               ctx.get_input("Bias"), ctx.get_input("Mean"),
                                                               ctx.get_input("Variance"),
                                                               ctx.get_attribute<double>("epsilon", 1e-5))}}};
}

NamedOutputs pool2d(const NodeContext& ctx) {
    check_nchw(ctx);
    const auto x = ctx.get_input("X");
    // Any pooling_type other than "max" is treated as average pooling.
    const bool is_max = ctx.get_attribute<std::string>("pooling_type", "max") == "max";
    // Kernel sizes come from the KernelSize port's constants or the kernel_size attribute, and one
    // value is doubled: [3] becomes [3, 3].
    auto kernel = ctx.const_ints("KernelSize", "kernel_size");
    if (kernel.size() == 1)
        kernel.assign(2, kernel[0]);
    FRONT_END_OP_CONVERSION_CHECK(kernel.size() == 2, ctx.where(), ": the kernel size must hold 1 or 2 values");
    const bool adaptive = ctx.get_attribute<bool>("adaptive", false);
    // Global pooling is taken when asked for, or when adaptive pooling targets 1x1. Both reduce
    // over H and W (axes 2 and 3) and keep them as size-1 dims, so [N, C, H, W] becomes [N, C, 1,
    // 1].
    const bool global = ctx.get_attribute<bool>("global_pooling", false) ||
                        (adaptive && kernel == std::vector<int64_t>{1, 1});
    if (global) {
        const auto axes = i64_const({2, 3});
        if (is_max)
            return {{"Out", {std::make_shared<op::v1::ReduceMax>(x, axes, true)}}};
        return {{"Out", {std::make_shared<op::v1::ReduceMean>(x, axes, true)}}};
    }
    // The strides default to [1, 1], and exactly two values are required.
    auto strides = ctx.ints("strides", {1, 1});
    FRONT_END_OP_CONVERSION_CHECK(strides.size() == 2, ctx.where(), ": the strides must hold 2 values");
    auto [begin, end] = pads(ctx, ctx.ints("paddings", {0, 0}));
    if (adaptive) {
        // An adaptive pooling is a plain one when each output size divides the input size.
        const auto& shape = x.get_partial_shape();
        // Adaptive pooling needs a 4-D input whose H and W are static, since it divides them at
        // conversion time.
        FRONT_END_OP_CONVERSION_CHECK(shape.rank().is_static() && shape.size() == 4 && shape[2].is_static() &&
                                          shape[3].is_static(),
                                      ctx.where(), ": adaptive pooling needs known spatial sizes");
        for (size_t i = 0; i < 2; ++i) {
            const int64_t in = shape[i + 2].get_length(), size = kernel[i];
            FRONT_END_OP_CONVERSION_CHECK(size > 0 && in % size == 0, ctx.where(), ": adaptive pooling from ", in,
                                          " to ", size, " is not supported");
            // With in = 32 and size = 4, kernel and stride both become 8, giving exactly 4
            // windows. Going from 30 to 4 is refused, since 30 % 4 != 0.
            kernel[i] = strides[i] = in / size;
        }
        // Adaptive windows tile the input exactly, so explicit paddings are discarded.
        begin = end = {0, 0};
    }
    // ceil_mode rounds the output size up rather than down.
    const auto rounding = ctx.get_attribute<bool>("ceil_mode", false) ? op::RoundingType::CEIL : op::RoundingType::FLOOR;
    const auto type = pad_type(ctx);
    if (is_max)
        return {{"Out", {std::make_shared<op::v1::MaxPool>(x, as<Strides>(strides), as<Shape>(begin), as<Shape>(end),
                                                           as<Shape>(kernel), rounding, type)}}};
    // exclusive (default true) is passed to AvgPool along with the rounding and pad type.
    return {{"Out", {std::make_shared<op::v1::AvgPool>(x, as<Strides>(strides), as<Shape>(begin), as<Shape>(end),
                                                       as<Shape>(kernel), ctx.get_attribute<bool>("exclusive", true),
                                                       rounding, type)}}};
}

NamedOutputs matmul(const NodeContext& ctx) {
    // Both transpose flags default to false, and only the first values of X and Y are used.
    return {{"Out", {std::make_shared<op::v0::MatMul>(ctx.get_input("X"), ctx.get_input("Y"),
                                                      ctx.get_attribute<bool>("transpose_x", false),
                                                      ctx.get_attribute<bool>("transpose_y", false))}}};
}

NamedOutputs softmax(const NodeContext& ctx) {
    // The axis defaults to -1, the last axis.
    return {{"Out", {std::make_shared<op::v8::Softmax>(ctx.get_input("X"), ctx.get_attribute<int64_t>("axis", -1))}}};
}

// Normalises over the axes from begin_norm_axis on; scale and bias hold those axes flattened.
NamedOutputs layer_norm(const NodeContext& ctx) {
    const auto x = ctx.get_input("X");
    const int64_t rank = known_rank(ctx, x);
    // begin_norm_axis (default 1) is normalised and then has to lie in [0, rank); known_rank is
    // called first on x.
    const int64_t begin = normalized_axis(ctx, x, ctx.get_attribute<int64_t>("begin_norm_axis", 1));
    FRONT_END_OP_CONVERSION_CHECK(begin >= 0 && begin < rank, ctx.where(), ": begin_norm_axis is out of range");
    std::vector<int64_t> axes;
    // For x of shape [2, 3, 4] and begin 1, the axes are {1, 2}.
    for (int64_t a = begin; a < rank; ++a)
        axes.push_back(a);
    // Variance normalisation is on, with epsilon (default 1e-5) inside the square root: (x - mean)
    // / sqrt(var + eps).
    Output<Node> y = std::make_shared<op::v6::MVN>(x, i64_const(axes), true,
                                                   ctx.get_attribute<float>("epsilon", 1e-5f), op::MVNEpsMode::INSIDE_SQRT);
    // The flattened scale and bias take the normalised axes' shape.
    const auto normalized_shape = [&]() -> Output<Node> {
        return std::make_shared<op::v8::Slice>(std::make_shared<op::v3::ShapeOf>(x), i64_const({begin}),
                                               i64_const({rank}), i64_const({1}));
    };
    auto shaped = [&](const Output<Node>& v) -> Output<Node> {
        // When only the last axis is normalised, the flat scale is used as it is. Otherwise it is
        // reshaped to the runtime dims x.shape[begin:rank], so a [12] scale for x [2, 3, 4] with
        // begin 1 becomes [3, 4].
        return begin == rank - 1 ? v : std::make_shared<op::v1::Reshape>(v, normalized_shape(), false)->output(0);
    };
    // Scale and Bias are optional, and an absent one adds no node.
    if (ctx.has_input("Scale"))
        y = std::make_shared<op::v1::Multiply>(y, shaped(ctx.get_input("Scale")));
    if (ctx.has_input("Bias"))
        y = std::make_shared<op::v1::Add>(y, shaped(ctx.get_input("Bias")));
    return {{"Y", {y}}};
}

// --- recurrent layers ---------------------------------------------------------------------------

// The `count` gate blocks of a [count * H, ...] weight.
OutputVector gate_blocks(const Output<Node>& w, size_t count) {
    // Splits along axis 0 into count equal parts, so a [4H, I] LSTM weight becomes four [H, I]
    // blocks.
    const auto parts = std::make_shared<op::v1::Split>(w, op::v0::Constant::create(element::i64, Shape{}, {0}), count);
    return parts->outputs();
}

// The gate blocks taken in the order `blocks`: paddle's order is i, f, c, o for an LSTM and r, z, c
// for a GRU; the core's f, i, c, o and z, r, c.
Output<Node> reordered(const Output<Node>& w, size_t count, const std::vector<size_t>& blocks) {
    // The result keeps the input's shape; only the order of its gate blocks along axis 0 changes.
    const auto parts = gate_blocks(w, count);
    OutputVector picked;
    for (size_t b : blocks)
        picked.push_back(parts[b]);
    return std::make_shared<op::v0::Concat>(picked, 0);
}

// Adds a leading direction axis to each part and joins them, so two [4H, I] weights become [2, 4H,
// I]. A single direction gives [1, 4H, I] with no Concat.
Output<Node> stack_directions(const OutputVector& per_direction) {
    OutputVector parts;
    for (const auto& p : per_direction)
        parts.push_back(std::make_shared<op::v0::Unsqueeze>(p, i64_const({0})));
    return parts.size() == 1 ? parts[0] : std::make_shared<op::v0::Concat>(parts, 0)->output(0);
}

// Joins along axis 0; a single part is returned without a Concat.
Output<Node> joined(const OutputVector& parts) {
    return parts.size() == 1 ? parts[0] : std::make_shared<op::v0::Concat>(parts, 0)->output(0);
}

// One layer's weights in the core's gate order, every direction stacked: W, R, B.
struct LayerWeights {
    Output<Node> w, r, b;
};

// The weight list holds 2 * layers * dirs weights, then as many biases. Entry k = layer * dirs + d
// has its input weight at 2k, its hidden weight at 2k + 1, and its biases at bias_base + 2k and
// bias_base + 2k + 1. With 2 layers and 2 directions, layer 1's second direction has k = 3:
// weights 6 and 7, biases 14 and 15.
LayerWeights layer_weights(const OutputVector& weights, bool lstm, int64_t layer, int64_t dirs, size_t bias_base) {
    const size_t gates = lstm ? 4 : 3;
    const std::vector<size_t> order = lstm ? std::vector<size_t>{1, 0, 2, 3} : std::vector<size_t>{1, 0, 2};
    OutputVector w, r, b;
    for (int64_t d = 0; d < dirs; ++d) {
        const auto k = static_cast<size_t>(layer * dirs + d);
        w.push_back(reordered(weights[2 * k], gates, order));
        r.push_back(reordered(weights[2 * k + 1], gates, order));
        const auto& b_input = weights[bias_base + 2 * k];
        const auto& b_hidden = weights[bias_base + 2 * k + 1];
        if (lstm) {
            // The two LSTM biases are summed first and then reordered, giving one [4H] bias per
            // direction.
            b.push_back(reordered(std::make_shared<op::v1::Add>(b_input, b_hidden), gates, order));
        } else {
            // Linear before reset: z and r take both biases, the candidate keeps them apart.
            const auto bi = gate_blocks(b_input, 3), bh = gate_blocks(b_hidden, 3);
            // The [4H] result holds, in order: the z sum, the r sum, the input candidate bias, and
            // the hidden candidate bias.
            b.push_back(std::make_shared<op::v0::Concat>(
                OutputVector{std::make_shared<op::v1::Add>(bi[1], bh[1]), std::make_shared<op::v1::Add>(bi[0], bh[0]),
                             bi[2], bh[2]},
                0));
        }
    }
    return {stack_directions(w), stack_directions(r), stack_directions(b)};
}

// Input [T, B, I] (time major); PreState [h0, c0] for an LSTM, [h0] for a GRU, each [L * D, B, H];
// WeightList: for every layer and direction the input and hidden weights, then in the same order
// their biases. Out [T, B, D * H]; State the final states in PreState's form.
NamedOutputs rnn(const NodeContext& ctx) {
    // The mode defaults to LSTM; every other mode but GRU is rejected.
    const auto mode = ctx.get_attribute<std::string>("mode", "LSTM");
    FRONT_END_OP_CONVERSION_CHECK(mode == "LSTM" || mode == "GRU", ctx.where(), ": recurrent mode ", mode,
                                  " is not supported (only LSTM and GRU)");
    const bool lstm = mode == "LSTM";
    const int64_t layers = ctx.get_attribute<int64_t>("num_layers", 1);
    // hidden_size is read without a default.
    const int64_t hidden = ctx.get_attribute<int64_t>("hidden_size");
    const bool bidirectional = ctx.get_attribute<bool>("is_bidirec", false);
    const int64_t dirs = bidirectional ? 2 : 1;
    const OutputVector states = ctx.inputs("PreState");
    const OutputVector weights = ctx.inputs("WeightList");
    FRONT_END_OP_CONVERSION_CHECK(layers > 0 && hidden > 0, ctx.where(), ": bad layer count or hidden size");
    // An LSTM needs two initial states (h0, c0) and a GRU one. The weight count must be 4 * layers
    // * dirs, e.g. 16 for two bidirectional layers.
    FRONT_END_OP_CONVERSION_CHECK(states.size() == (lstm ? 2u : 1u), ctx.where(), ": wrong count of initial states");
    FRONT_END_OP_CONVERSION_CHECK(weights.size() == static_cast<size_t>(4 * layers * dirs), ctx.where(),
                                  ": expected ", 4 * layers * dirs, " weights, got ", weights.size());
    const auto direction =
        bidirectional ? op::RecurrentSequenceDirection::BIDIRECTIONAL : op::RecurrentSequenceDirection::FORWARD;

    // The sequence ops here take batch-major input, so [T, B, I] is turned into [B, T, I] and
    // turned back at the end.
    Output<Node> x = transposed(ctx.get_input("Input"), {1, 0, 2});  // [B, T, I]
    Output<Node> lengths;
    if (ctx.has_input("SequenceLength")) {
        lengths = ctx.get_input("SequenceLength");
    } else {
        // Without SequenceLength every batch entry gets the full length: T is broadcast to shape
        // [B], so B = 3 and T = 7 give [7, 7, 7].
        const auto shape = std::make_shared<op::v3::ShapeOf>(x);
        const auto batch = std::make_shared<op::v8::Gather>(shape, i64_const({0}), i64_const({0}));
        const auto steps = std::make_shared<op::v8::Gather>(shape, i64_const({1}), i64_const({0}));
        lengths = std::make_shared<op::v3::Broadcast>(steps, batch);
    }
    // finals[s] collects state s (h, then c for an LSTM) from every layer in order.
    std::vector<OutputVector> finals(states.size());
    for (int64_t l = 0; l < layers; ++l) {
        // The biases start after the 2 * layers * dirs weights.
        const auto [w, r, b] = layer_weights(weights, lstm, l, dirs, static_cast<size_t>(2 * layers * dirs));
        // Takes rows l * dirs to (l + 1) * dirs of a state along axis 0: with 2 directions, layer
        // 1 gets rows 2 and 3, turned into [B, 2, H].
        auto initial = [&](const Output<Node>& state) {  // [L * D, B, H] -> [B, D, H] of this layer
            const auto part = std::make_shared<op::v8::Slice>(state, i64_const({l * dirs}), i64_const({(l + 1) * dirs}),
                                                              i64_const({1}), i64_const({0}));
            return transposed(part, {1, 0, 2});
        };
        // Layers are chained: each one's output replaces x as the next layer's input. The GRU gets
        // sigmoid and tanh activations, no clip, and linear_before_reset set to true.
        std::shared_ptr<Node> sequence;
        if (lstm)
            sequence = std::make_shared<op::v5::LSTMSequence>(
                OutputVector{x, initial(states[0]), initial(states[1]), lengths, w, r, b}, static_cast<size_t>(hidden),
                direction);
        else
            sequence = std::make_shared<op::v5::GRUSequence>(OutputVector{x, initial(states[0]), lengths, w, r, b},
                                                             static_cast<size_t>(hidden), direction,
                                                             std::vector<std::string>{"sigmoid", "tanh"},
                                                             std::vector<float>{}, std::vector<float>{}, 0.0f, true);
        // Y [B, D, T, H] -> [B, T, D * H], the next layer's input.
        x = std::make_shared<op::v1::Reshape>(transposed(sequence->output(0), {0, 2, 1, 3}), i64_const({0, 0, -1}),
                                              true);
        // Outputs 1 and 2 are the final H and C, each [B, D, H]. Each is turned into [D, B, H], so
        // joining the layers along axis 0 rebuilds the [L * D, B, H] form.
        for (size_t s = 0; s < finals.size(); ++s)
            finals[s].push_back(transposed(sequence->output(s + 1), {1, 0, 2}));
    }
    OutputVector state;
    for (const auto& parts : finals)
        state.push_back(joined(parts));
    // Out goes back to time-major [T, B, D * H]; State holds one tensor per initial state, in
    // PreState's order.
    return {{"Out", {transposed(x, {1, 0, 2})}}, {"State", state}};
}

}  // namespace

// Aliases share one entry: depthwise_conv2d uses the conv2d translator, and names with a trailing
// underscore use the plain one.
void add_nn(Translators& t) {
    const std::vector<std::string> o{"Out"};
    t["conv2d"] = t["depthwise_conv2d"] = {{"Input", "Filter"}, {"Output"}, conv2d};
    t["batch_norm"] = t["batch_norm_"] = {{"X", "Mean", "Variance", "Scale", "Bias"},
                                          {"Y", "MeanOut", "VarianceOut", "SavedMean", "SavedVariance", "ReserveSpace"},
                                          batch_norm};
    t["pool2d"] = {{"X", "KernelSize"}, o, pool2d};
    t["matmul"] = {{"X", "Y"}, o, matmul};
    t["softmax"] = t["softmax_"] = {{"X"}, o, softmax};
    t["layer_norm"] = {{"X", "Scale", "Bias"}, {"Y", "Mean", "Variance"}, layer_norm};
    t["rnn"] = {{"Input", "PreState", "WeightList", "SequenceLength", "DropoutState"},
                {"Out", "DropoutStateOut", "State", "Reserve"},
                rnn};
}

}  // namespace qx::frontend::paddle
