// Translators of the sequence-model operators: Attention (on the core's FusedAttention, with the
// key/value cache concatenated around it), RotaryEmbedding and LinearAttention (on the core's
// operations of the same names) and CausalConvWithState (a depthwise convolution over the state
// and the input). The core operations compute in f32: other floating-point types are converted
// around them.
//
// Attention takes queries, keys and values as [B, heads, S, size], or as [B, S, heads * size]
// with the head counts given by attributes; the present key/value keep the input type.
#include <limits>

#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/fused_attention.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/linear_attention.hpp"
#include "quorvix/op/pad.hpp"
#include "quorvix/op/rotary_embedding.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/swish.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

using op::internal::FusedAttention;

int64_t static_rank(const NodeContext& ctx, const Output<Node>& x, const char* what) {
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": the rank of ", what, " must be known");
    return rank.get_length();
}

// Dimension `axis` of x when it is known, else -1.
int64_t known_dim(const Output<Node>& x, int64_t axis) {
    const auto& shape = x.get_partial_shape();
    return shape.rank().is_static() && shape[axis].is_static() ? shape[axis].get_length() : -1;
}

// [B, S, heads * size] as [B, heads, S, size].
Output<Node> split_heads(const NodeContext& ctx, const Output<Node>& x, int64_t heads, const char* what) {
    const int64_t width = known_dim(x, 2);
    FRONT_END_OP_CONVERSION_CHECK(width < 0 || width % heads == 0, ctx.where(), ": the ", what, " width ", width,
                                  " is not a multiple of its ", heads, " heads");
    const auto split = std::make_shared<op::v1::Reshape>(x, i64_const({0, 0, heads, -1}), true);
    return std::make_shared<op::v1::Transpose>(split, i64_const({0, 2, 1, 3}));
}

// [B, heads, S, size] as [B, S, heads * size].
Output<Node> merge_heads(const Output<Node>& x) {
    const auto moved = std::make_shared<op::v1::Transpose>(x, i64_const({0, 2, 1, 3}));
    return std::make_shared<op::v1::Reshape>(moved, i64_const({0, 0, -1}), true);
}

// Queries, keys and values as [B, heads, S, size].
OutputVector attention_heads(const NodeContext& ctx) {
    const int64_t rank = static_rank(ctx, ctx.input(0), "Q");
    FRONT_END_OP_CONVERSION_CHECK(rank == 3 || rank == 4, ctx.where(), ": Q must have rank 3 or 4, not ", rank);
    for (size_t i : {1, 2})
        FRONT_END_OP_CONVERSION_CHECK(static_rank(ctx, ctx.input(i), i == 1 ? "K" : "V") == rank, ctx.where(),
                                      ": Q, K and V must have one rank");
    const int64_t q_heads = ctx.get_int("q_num_heads", 0), kv_heads = ctx.get_int("kv_num_heads", 0);
    if (rank == 4) {
        const auto fits = [&](int64_t heads, size_t index) {
            const int64_t known = known_dim(ctx.input(index), 1);
            return heads == 0 || known < 0 || heads == known;
        };
        FRONT_END_OP_CONVERSION_CHECK(fits(q_heads, 0) && fits(kv_heads, 1),
                                      ctx.where(), ": q_num_heads and kv_num_heads disagree with the heads of Q and K");
        return {ctx.input(0), ctx.input(1), ctx.input(2)};
    }
    FRONT_END_OP_CONVERSION_CHECK(q_heads > 0 && kv_heads > 0 && q_heads % kv_heads == 0, ctx.where(),
                                  ": 3-D inputs need q_num_heads (", q_heads, ") a positive multiple of kv_num_heads (",
                                  kv_heads, ")");
    return {split_heads(ctx, ctx.input(0), q_heads, "Q"), split_heads(ctx, ctx.input(1), kv_heads, "K"),
            split_heads(ctx, ctx.input(2), kv_heads, "V")};
}

FusedAttention::Attributes attention_attributes(const NodeContext& ctx) {
    FusedAttention::Attributes a;
    a.scale = ctx.get_float("scale", 0.0f);
    FRONT_END_OP_CONVERSION_CHECK(!ctx.has_attr("scale") || a.scale != 0.0f, ctx.where(), ": scale must not be 0");
    a.softcap = ctx.get_float("softcap", 0.0f);
    FRONT_END_OP_CONVERSION_CHECK(a.softcap >= 0.0f, ctx.where(), ": softcap must not be negative");
    a.causal = ctx.get_int("is_causal", 0) != 0;
    a.left_window = ctx.get_int("left_window_size", -1);
    a.right_window = ctx.get_int("right_window_size", -1);
    FRONT_END_OP_CONVERSION_CHECK(a.left_window >= -1 && a.right_window >= -1, ctx.where(),
                                  ": the window sizes must be -1 or more");
    const auto& node = ctx.node();
    if (node.output_size() > 3 && !node.output(3).empty()) {
        const int64_t mode = ctx.get_int("qk_matmul_output_mode", 0);
        FRONT_END_OP_CONVERSION_CHECK(mode >= 0 && mode <= 3, ctx.where(), ": qk_matmul_output_mode ", mode,
                                      " is not 0, 1, 2 or 3");
        a.scores_output = static_cast<FusedAttention::Scores>(mode);
    }
    return a;
}

OutputVector attention(const NodeContext& ctx) {
    OutputVector qkv = attention_heads(ctx);
    const bool past = ctx.has_input(4), nonpad = ctx.has_input(6);
    FRONT_END_OP_CONVERSION_CHECK(past == ctx.has_input(5), ctx.where(), ": past_key and past_value go together");
    FRONT_END_OP_CONVERSION_CHECK(!(past && nonpad), ctx.where(),
                                  ": nonpad_kv_seqlen and a past key/value cannot be given together");
    if (past) {
        // Named after the node, so a cache that does not fit the new keys is reported as its fault.
        for (size_t i : {1, 2}) {
            const auto present = std::make_shared<op::v0::Concat>(OutputVector{ctx.input(i + 3), qkv[i]}, 2);
            present->set_friendly_name(ctx.node().name() + (i == 1 ? "/present_key" : "/present_value"));
            qkv[i] = present;
        }
    }
    const Output<Node> present_key = qkv[1], present_value = qkv[2];

    // The key position of the first query, and the count of keys that are not padding.
    Output<Node> offset = i64_scalar(0);
    Output<Node> lengths = i64_scalar(std::numeric_limits<int64_t>::max());
    if (past)
        offset = dim_of(ctx.input(4), 2);
    if (nonpad) {
        lengths = as_i64(ctx.input(6));
        offset = std::make_shared<op::v1::Subtract>(lengths, dim_of(qkv[0], 2));
    }
    Output<Node> mask = std::make_shared<op::v0::Constant>(element::boolean, Shape{}, std::vector<char>{1});
    if (ctx.has_input(3))
        mask = ctx.input(3).get_element_type() == element::boolean ? ctx.input(3) : as_type(ctx.input(3), element::f32);

    const element::Type type = ctx.input(0).get_element_type();
    for (auto& x : qkv)
        x = as_type(x, element::f32);
    const auto fused = std::make_shared<FusedAttention>(OutputVector{qkv[0], qkv[1], qkv[2], mask, offset, lengths},
                                                        attention_attributes(ctx));
    Output<Node> y = as_type(fused->output(0), type);
    if (static_rank(ctx, ctx.input(0), "Q") == 3)
        y = merge_heads(y);
    OutputVector outputs{y, present_key, present_value};
    if (fused->get_output_size() > 1)
        outputs.push_back(as_type(fused->output(1), type));
    return outputs;
}

// X as [B, heads, S, size] or [B, S, heads * size]; the caches as [positions, rotated / 2],
// picked by position_ids [B, S], or as [B, S, rotated / 2] without them.
OutputVector rotary_embedding(const NodeContext& ctx) {
    const auto& x = ctx.input(0);
    const int64_t rank = static_rank(ctx, x, "X");
    FRONT_END_OP_CONVERSION_CHECK(rank == 3 || rank == 4, ctx.where(), ": X must have rank 3 or 4, not ", rank);
    const int64_t heads = ctx.get_int("num_heads", 0);
    FRONT_END_OP_CONVERSION_CHECK(rank == 4 || heads > 0, ctx.where(), ": a 3-D X needs num_heads");
    op::internal::RotaryEmbedding::Attributes a;
    a.heads_first = rank == 4;
    a.interleaved = ctx.get_int("interleaved", 0) != 0;
    a.rotated = ctx.get_int("rotary_embedding_dim", 0);

    // [B, S, heads * size] is rotated as [B, S, heads, size].
    const Output<Node> heads_view =
        rank == 4 ? x : std::make_shared<op::v1::Reshape>(x, i64_const({0, 0, heads, -1}), true);
    OutputVector inputs{as_type(heads_view, element::f32)};
    const auto& cos_shape = ctx.input(1).get_partial_shape();
    FRONT_END_OP_CONVERSION_CHECK(cos_shape.compatible(ctx.input(2).get_partial_shape()), ctx.where(),
                                  ": the cosine cache ", cos_shape, " and the sine cache ",
                                  ctx.input(2).get_partial_shape(), " differ");
    for (size_t i : {1, 2})
        inputs.push_back(as_type(ctx.input(i), element::f32));
    // The step reads each token's row of the caches by its position: no gathered copies per run.
    if (ctx.has_input(3))
        inputs.push_back(as_i64(ctx.input(3)));
    Output<Node> y = as_type(std::make_shared<op::internal::RotaryEmbedding>(inputs, a), x.get_element_type());
    if (rank == 3)
        y = std::make_shared<op::v1::Reshape>(y, std::make_shared<op::v3::ShapeOf>(x), false);
    return {y};
}

// The update rule decides which of decay (gating) and beta (the delta correction) are given.
OutputVector linear_attention(const NodeContext& ctx) {
    const auto rule = ctx.get_string("update_rule", "gated_delta");
    FRONT_END_OP_CONVERSION_CHECK(rule == "linear" || rule == "gated" || rule == "delta" || rule == "gated_delta",
                                  ctx.where(), ": update_rule '", rule, "' is not linear, gated, delta or gated_delta");
    const bool gated = rule == "gated" || rule == "gated_delta";
    op::internal::LinearAttention::Attributes a;
    a.delta = rule == "delta" || rule == "gated_delta";
    FRONT_END_OP_CONVERSION_CHECK(ctx.has_input(4) == gated && ctx.has_input(5) == a.delta, ctx.where(),
                                  ": update_rule '", rule, "' ", gated ? "needs" : "takes no", " decay and ",
                                  a.delta ? "needs" : "takes no", " beta");
    a.q_heads = ctx.get_int("q_num_heads", 0);
    a.kv_heads = ctx.get_int("kv_num_heads", 0);
    FRONT_END_OP_CONVERSION_CHECK(a.q_heads > 0 && a.kv_heads > 0 && a.q_heads % a.kv_heads == 0, ctx.where(),
                                  ": q_num_heads (", a.q_heads, ") must be a positive multiple of kv_num_heads (",
                                  a.kv_heads, ")");
    a.scale = ctx.get_float("scale", 0.0f);

    const element::Type type = ctx.input(0).get_element_type();
    const auto input_or = [&](size_t index, double fallback) {
        return as_type(ctx.has_input(index) ? ctx.input(index) : scalar_like(ctx.input(0), fallback), element::f32);
    };
    const auto node = std::make_shared<op::internal::LinearAttention>(
        OutputVector{as_type(ctx.input(0), element::f32), as_type(ctx.input(1), element::f32),
                     as_type(ctx.input(2), element::f32), input_or(3, 0.0), input_or(4, 0.0), input_or(5, 1.0)},
        a);
    const auto state_type = ctx.has_input(3) ? ctx.input(3).get_element_type() : type;
    return {as_type(node->output(0), type), as_type(node->output(1), state_type)};
}

// input [B, C, L] and weight [C, 1, K]: each channel convolved with its own kernel over the
// K - 1 steps of the state (zeros without one) followed by the input; the new state is the last
// K - 1 steps of that.
OutputVector causal_conv_with_state(const NodeContext& ctx) {
    const auto activation = ctx.get_string("activation", "none");
    FRONT_END_OP_CONVERSION_CHECK(activation == "none" || activation == "silu" || activation == "swish", ctx.where(),
                                  ": activation '", activation, "' is not none, silu or swish");
    const auto& x = ctx.input(0);
    const auto& weight = ctx.input(1);
    FRONT_END_OP_CONVERSION_CHECK(static_rank(ctx, x, "the input") == 3 && static_rank(ctx, weight, "the weight") == 3,
                                  ctx.where(), ": the input and the weight must have rank 3");
    const Output<Node> kept = std::make_shared<op::v1::Subtract>(dim_of(weight, 2), i64_scalar(1));
    const auto kept_1d = std::make_shared<op::v0::Unsqueeze>(kept, i64_const({0}));
    Output<Node> padded;
    if (ctx.has_input(3)) {
        // The state must hold exactly K - 1 steps (the reshape refuses any other width), and the
        // input's batch and channels; both steps are named after the node for their errors.
        const auto steps = std::make_shared<op::v0::Concat>(OutputVector{i64_const({0, 0}), kept_1d}, 0);
        const auto state = std::make_shared<op::v1::Reshape>(ctx.input(3), steps, true);
        state->set_friendly_name(ctx.node().name() + "/past_state");
        const auto joined = std::make_shared<op::v0::Concat>(OutputVector{state, x}, 2);
        joined->set_friendly_name(ctx.node().name() + "/past_state_and_input");
        padded = joined;
    } else {
        const auto before = std::make_shared<op::v0::Concat>(OutputVector{i64_const({0, 0}), kept_1d}, 0);
        padded = std::make_shared<op::v12::Pad>(x, before, i64_const({0, 0, 0}), op::PadMode::CONSTANT);
    }
    // GroupConvolution's filters are [groups, out / groups, in / groups, K] = [C, 1, 1, K]; the
    // reshape refuses, naming the node, a weight of other channels than the input's or not [C, 1, K].
    const auto filter_shape = std::make_shared<op::v0::Concat>(
        OutputVector{std::make_shared<op::v0::Unsqueeze>(dim_of(x, 1), i64_const({0})), i64_const({1, 1}),
                     std::make_shared<op::v0::Unsqueeze>(dim_of(weight, 2), i64_const({0}))},
        0);
    const auto filters = std::make_shared<op::v1::Reshape>(weight, filter_shape, false);
    filters->set_friendly_name(ctx.node().name() + "/weight");
    Output<Node> y = std::make_shared<op::v1::GroupConvolution>(padded, filters, Strides{1}, CoordinateDiff{0},
                                                                 CoordinateDiff{0}, Strides{1});
    if (ctx.has_input(2))
        y = std::make_shared<op::v1::Add>(y, std::make_shared<op::v0::Unsqueeze>(ctx.input(2), i64_const({0, 2})));
    if (activation != "none")
        y = std::make_shared<op::v4::Swish>(y);
    const auto start = std::make_shared<op::v1::Subtract>(dim_of(padded, 2), kept);
    const auto state = std::make_shared<op::v8::Slice>(
        padded, std::make_shared<op::v0::Unsqueeze>(start, i64_const({0})),
        i64_const({std::numeric_limits<int64_t>::max()}), i64_const({1}), i64_const({2}));
    return {y, state};
}

}  // namespace

void add_attention_translators(TranslatorTable& table) {
    table.add("Attention", 23, attention);
    table.add("RotaryEmbedding", 23, rotary_embedding);
    table.add("LinearAttention", 27, linear_attention);
    table.add("CausalConvWithState", 27, causal_conv_with_state);
}

}  // namespace qx::onnx_fe
