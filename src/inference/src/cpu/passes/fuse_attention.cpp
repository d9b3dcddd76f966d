// softmax(q k^T * scale + mask) v as exporters write it without an attention operation (two
// MatMuls around a Softmax, scalar factors on the query, the keys or the scores, an additive mask)
// becomes one ScaledDotProductAttention: the fused attention step then keeps each block's scores in
// cache instead of storing every head's [L, S] scores, their scaled and masked copies and their
// probabilities. Shapes and broadcasting stay the MatMuls' own, so the rewrite holds at any length.
// One difference: a query row whose every score the mask makes -inf gives zeros, as the attention
// step defines it, where the chain's Softmax gave NaN.
// Keys and values repeated for each query head of a group (Unsqueeze, Broadcast and Reshape, as
// exporters write grouped-query attention) go too: the attention step reads a shared head for
// every query head of its group. A constant mask that hides no key goes, and an attention step
// writes its heads merged (as a FusedAttention) where a Transpose would merge them next.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/fused_attention.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/scaled_dot_product_attention.hpp"
#include "quorvix/op/softmax.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/unsqueeze.hpp"

namespace qx::cpu::passes {

namespace {

// The rank of an f32 value, or nullopt when its type or rank is not that of the chain's operands.
std::optional<size_t> f32_rank(const Output<Node>& value) {
    const PartialShape& shape = value.get_partial_shape();
    if (value.get_element_type() != element::f32 || shape.rank().is_dynamic() || shape.size() < 2)
        return std::nullopt;
    return shape.size();
}

// The single finite value of an f32 constant that `node` (a Multiply or Divide) applies to
// `value` without growing its rank, or nullopt.
std::optional<float> scalar_factor(const Node& node, const Output<Node>& value) {
    const Output<Node> other = node.input_value(0) == value ? node.input_value(1) : node.input_value(0);
    const auto factor = plan::scalar_f32(other);
    if (!factor || !std::isfinite(*factor) || other.get_shape().size() > value.get_partial_shape().size())
        return std::nullopt;
    return factor;
}

// `value` with a Multiply by a scalar constant (read by `reader` alone) taken off: its factor
// joins `scale`. With `divides`, a Divide by the constant counts as well.
Output<Node> take_scale(const Output<Node>& value, const Node* reader, float& scale, bool divides = false) {
    Node* node = value.get_node();
    const bool multiply = is_type<op::v1::Multiply>(node), divide = divides && is_type<op::v1::Divide>(node);
    if ((!multiply && !divide) || plan::sole_reader(*node) != reader)
        return value;
    for (size_t i = 0; i < (multiply ? 2 : 1); ++i) {
        const Output<Node> data = node->input_value(i);
        if (data.get_element_type() != element::f32 || data.get_partial_shape() != node->get_output_partial_shape(0))
            continue;
        if (const auto factor = scalar_factor(*node, data)) {
            if (divide && *factor == 0.0f)
                return value;
            scale = divide ? scale / *factor : scale * *factor;
            return data;
        }
    }
    return value;
}

bool is_last_axis_softmax(Node& node, size_t rank) {
    if (const auto* v1 = as_type<op::v1::Softmax>(&node))
        return v1->get_axis() + 1 == rank;
    if (const auto* v8 = as_type<op::v8::Softmax>(&node))
        return v8->get_axis() == -1 || v8->get_axis() + 1 == static_cast<int64_t>(rank);
    return false;
}

// The q k^T product that `scores` is, read by `reader` alone, perhaps through scalar factors
// (which join `scale`), or null.
op::v0::MatMul* logits_of(Output<Node> scores, const Node* reader, float& scale) {
    const Output<Node> product = take_scale(scores, reader, scale, true);
    auto* logits = as_type<op::v0::MatMul>(product.get_node());
    if (!logits || logits->get_transpose_a())
        return nullptr;
    const Node* next = product == scores ? reader : scores.get_node();  // the factor's node, if taken
    return plan::sole_reader(*logits) == next ? logits : nullptr;
}

// `product` = MatMul(Softmax(scores), v), read back to q, k, mask and scale.
bool fuse_attention(const std::shared_ptr<Node>& product) {
    const auto* weighted = as_type<op::v0::MatMul>(product.get());
    if (!weighted || weighted->get_transpose_a() || weighted->get_transpose_b())
        return false;
    const Output<Node> value = product->input_value(1);
    Node* softmax = product->get_input_node_ptr(0);
    const auto rank = f32_rank(product->input_value(0));
    if (!rank || f32_rank(value) != rank || !is_last_axis_softmax(*softmax, *rank) ||
        plan::sole_reader(*softmax) != product.get())
        return false;
    // The scores: q k^T under optional scalar factors, then an optional additive mask that does
    // not grow them.
    float scale = 1.0f;
    Output<Node> mask;
    op::v0::MatMul* logits = logits_of(softmax->input_value(0), softmax, scale);
    auto* add = as_type<op::v1::Add>(softmax->get_input_node_ptr(0));
    if (!logits && add && plan::sole_reader(*add) == softmax) {
        for (size_t i = 0; i < 2 && !logits; ++i) {
            scale = 1.0f;
            logits = logits_of(add->input_value(i), add, scale);
            mask = add->input_value(1 - i);
            if (logits && add->get_input_partial_shape(i) != add->get_output_partial_shape(0))
                return false;
        }
        const auto mask_rank = mask.get_partial_shape().rank();
        if (logits && (mask.get_element_type() != element::f32 || mask_rank.is_dynamic() ||
                       static_cast<size_t>(mask_rank.get_length()) > *rank))
            return false;
    }
    if (!logits)
        return false;
    Output<Node> query = take_scale(logits->input_value(0), logits, scale);
    Output<Node> key = take_scale(logits->input_value(1), logits, scale);
    if (f32_rank(query) != rank || f32_rank(key) != rank)
        return false;
    if (!logits->get_transpose_b()) {  // keys as [..., E, S]: their Transpose merges with the one before
        std::vector<int64_t> order(*rank);
        for (size_t i = 0; i < *rank; ++i)
            order[i] = static_cast<int64_t>(i);
        std::swap(order[*rank - 1], order[*rank - 2]);
        key = std::make_shared<op::v1::Transpose>(key, op::v0::Constant::create(element::i64, Shape{*rank}, order));
    }
    if (!mask.get_node())  // adds nothing: the step never reads it
        mask = op::v0::Constant::create(element::f32, Shape{}, {0.0f});
    const auto scale_value = op::v0::Constant::create(element::f32, Shape{}, {scale});
    auto attention =
        std::make_shared<op::v13::ScaledDotProductAttention>(OutputVector{query, key, value, mask, scale_value}, false);
    attention->set_friendly_name(product->get_friendly_name());
    return replace_output_update_name(product->output(0), attention->output(0));
}

// The [B, G, S, D] heads that `value` ([B, G * R, S, D]) repeats R times each, as
// Reshape(Broadcast(Unsqueeze(x, 2), [B, G, R, S, D])), or an empty output.
Output<Node> repeated_heads(const Output<Node>& value) {
    Node* reshape = value.get_node();
    if (!is_type<op::v1::Reshape>(reshape) || !is_type<op::v3::Broadcast>(reshape->get_input_node_ptr(0)))
        return {};
    Node* broadcast = reshape->get_input_node_ptr(0);
    Node* unsqueeze = broadcast->get_input_node_ptr(0);
    if (!is_type<op::v0::Unsqueeze>(unsqueeze))
        return {};
    const auto* axis = plan::as_constant(unsqueeze->input_value(1));
    if (!axis || axis->cast_vector<int64_t>() != std::vector<int64_t>{2})
        return {};
    const Output<Node> heads = unsqueeze->input_value(0);
    const PartialShape &x = heads.get_partial_shape(), &grown = broadcast->get_output_partial_shape(0),
                       &out = value.get_partial_shape();
    if (x.rank() != 4 || grown.rank() != 5 || out.rank() != 4 || x[1].is_dynamic() || grown[2].is_dynamic() ||
        out[1].is_dynamic() || out[1].get_length() != x[1].get_length() * grown[2].get_length())
        return {};
    // Only the new axis grows: every other keeps x's length.
    const bool kept = x[0] == grown[0] && x[0] == out[0] && x[1] == grown[1] && x[2] == grown[3] &&
                      x[2] == out[2] && x[3] == grown[4] && x[3] == out[3];
    return kept ? heads : Output<Node>();
}

// An attention step whose keys and values both repeat their heads reads the heads themselves.
bool share_key_value_heads(const std::shared_ptr<Node>& node) {
    if (!is_type<op::internal::FusedAttention>(node) && !is_type<op::v13::ScaledDotProductAttention>(node))
        return false;
    const Output<Node> key = repeated_heads(node->input_value(1)), value = repeated_heads(node->input_value(2));
    const PartialShape& query = node->get_input_partial_shape(0);
    if (!key.get_node() || !value.get_node() || query.rank() != 4 || query[1].is_dynamic() ||
        !(key.get_partial_shape()[1] == value.get_partial_shape()[1]) ||
        query[1].get_length() % key.get_partial_shape()[1].get_length() != 0)
        return false;
    node->input(1).replace_source_output(key);
    node->input(2).replace_source_output(value);
    node->revalidate_and_infer_types();
    return true;
}

// Whether the constant mask of `node` (an attention step) lets every key through: all true, or
// all zero to add. A FusedAttention's mask must also cover every key (keys past it are masked).
bool masks_nothing(const Node& node) {
    const auto* mask = node.get_input_size() > 3 ? plan::as_constant(node.input_value(3)) : nullptr;
    if (!mask || shape_size(mask->get_shape()) <= 1)
        return false;
    const Shape& shape = mask->get_shape();
    const PartialShape& key = node.get_input_partial_shape(1);
    if (is_type<op::internal::FusedAttention>(&node) && !(key.rank().is_static() && key[2] == Dimension(shape.back())))
        return false;
    if (mask->get_element_type() == element::boolean) {
        const auto* bytes = static_cast<const char*>(mask->get_data_ptr());
        return std::all_of(bytes, bytes + shape_size(shape), [](char b) { return b != 0; });
    }
    if (mask->get_element_type() != element::f32)
        return false;
    const auto* values = mask->get_data_ptr<float>();
    return std::all_of(values, values + shape_size(shape), [](float v) { return v == 0.0f; });
}

// A constant mask that lets every key through becomes one scalar, which the step never reads:
// a [B, H, Sq, Skv] mask of a fixed length otherwise costs a read per score and a scan per row.
bool drop_open_mask(const std::shared_ptr<Node>& node) {
    if (!is_type<op::internal::FusedAttention>(node) && !is_type<op::v13::ScaledDotProductAttention>(node))
        return false;
    if (!masks_nothing(*node))
        return false;
    const element::Type type = node->get_input_element_type(3);
    node->input(3).replace_source_output(type == element::boolean
                                             ? op::v0::Constant::create(type, Shape{}, {true})
                                             : op::v0::Constant::create(type, Shape{}, {0.0f}));
    return true;
}

// The static length of axis `i` of `shape`, or -1.
int64_t length(const PartialShape& shape, size_t i) {
    return shape.rank().is_static() && shape[i].is_static() ? shape[i].get_length() : -1;
}

// `node` as a FusedAttention that writes [B, Sq, H, Dv], or null. A ScaledDotProductAttention
// qualifies with f32 heads of rank 4, static head counts where the key/value heads divide the
// query's, and a scale that is a nonzero constant (or none); its batches and mask broadcast as
// they did ("broadcast"), so open batch and key lengths are checked on each run.
std::shared_ptr<op::internal::FusedAttention> query_major(const std::shared_ptr<Node>& node) {
    op::internal::FusedAttention::Attributes attributes;
    if (const auto fused = std::dynamic_pointer_cast<op::internal::FusedAttention>(node)) {
        attributes = fused->get_attributes();
        if (attributes.query_major_output)
            return nullptr;
        attributes.query_major_output = true;
        return std::make_shared<op::internal::FusedAttention>(node->input_values(), attributes);
    }
    const auto* product = as_type<op::v13::ScaledDotProductAttention>(node.get());
    if (!product || node->get_output_element_type(0) != element::f32)
        return nullptr;
    const PartialShape &q = node->get_input_partial_shape(0), &k = node->get_input_partial_shape(1),
                       &v = node->get_input_partial_shape(2);
    if (q.rank() != 4 || k.rank() != 4 || v.rank() != 4)
        return nullptr;
    // Open head counts are checked on each run; known ones here.
    const int64_t heads = length(q, 1), kv_heads = length(k, 1), value_heads = length(v, 1);
    if (kv_heads == 0 || (kv_heads > 0 && value_heads > 0 && value_heads != kv_heads) ||
        (heads > 1 && kv_heads > 0 && heads % kv_heads != 0))
        return nullptr;
    const auto scalar = [](const element::Type& type, auto x) { return op::v0::Constant::create(type, Shape{}, {x}); };
    const Output<Node> mask = node->get_input_size() > 3 ? node->input_value(3) : scalar(element::f32, 0.0f);
    attributes.causal = product->get_causal();
    if (node->get_input_size() > 4) {
        const auto* scale = plan::as_constant(node->input_value(4));
        if (!scale || shape_size(scale->get_shape()) != 1 || scale->cast_vector<float>()[0] == 0.0f)
            return nullptr;
        attributes.scale = scale->cast_vector<float>()[0];
    }
    attributes.query_major_output = true;
    attributes.broadcast = true;
    return std::make_shared<op::internal::FusedAttention>(
        OutputVector{node->input_value(0), node->input_value(1), node->input_value(2), mask,
                     scalar(element::i64, int64_t{0}), scalar(element::i64, std::numeric_limits<int64_t>::max())},
        attributes);
}

// The entry `axis` of the shape of `source`, as ShapeOf(source) gathered at one constant index
// (perhaps unsqueezed to one element) gives it.
struct ShapeEntry {
    Output<Node> source;
    int64_t axis = -1;
};

std::optional<ShapeEntry> shape_entry(const Output<Node>& value) {
    Node* node = value.get_node();
    if (is_type<op::v0::Unsqueeze>(node))
        node = node->get_input_node_ptr(0);
    const auto* gather = as_type<op::util::GatherBase>(node);
    if (!gather || gather->get_axis() != 0 || gather->get_batch_dims() != 0)
        return std::nullopt;
    Node* shape = gather->get_input_node_ptr(0);
    const auto* index = plan::as_constant(gather->input_value(1));
    if (!plan::is_shape_of(*shape) || !index || shape_size(index->get_shape()) != 1)
        return std::nullopt;
    const Output<Node> source = shape->input_value(0);
    const int64_t axis = index->cast_vector<int64_t>()[0];
    if (axis >= 0)
        return ShapeEntry{source, axis};
    // A negative index counts from the end: only a known rank says which axis it is.
    const Dimension rank = source.get_partial_shape().rank();
    if (rank.is_dynamic())
        return std::nullopt;
    return ShapeEntry{source, axis + rank.get_length()};
}

// Whether a Reshape of `attention`'s [B, H, Sq, Dv] output keeps that shape on every run: its
// shape is static and the same, or each entry of its target (a Concat) is the output's own
// length on that axis, read from the output's shape, the query's queries or the value's width, or
// written as a constant (0 keeps it, one -1 takes what is left).
bool keeps_attention_shape(Node& reshape, Node& attention) {
    const PartialShape& in = reshape.get_input_partial_shape(0);
    if (reshape.get_output_partial_shape(0).is_static() && reshape.get_output_partial_shape(0) == in)
        return true;
    const auto* concat = as_type<op::v0::Concat>(reshape.get_input_node_ptr(1));
    const bool special_zero = as_type<op::v1::Reshape>(&reshape)->get_special_zero();
    if (!concat || concat->get_input_size() != 4 || in.rank() != 4)
        return false;
    size_t open = 0;
    for (size_t i = 0; i < 4; ++i) {
        const Output<Node> part = concat->input_value(i);
        if (part.get_partial_shape() != PartialShape{1})
            return false;
        if (const auto* constant = plan::as_constant(part)) {
            const int64_t value = constant->cast_vector<int64_t>()[0];
            const bool kept = value == -1 ? ++open == 1 : (value == 0 && special_zero) || value == length(in, i);
            if (!kept)
                return false;
            continue;
        }
        const auto entry = shape_entry(part);
        const bool same = entry && entry->axis == static_cast<int64_t>(i) &&
                          (entry->source == attention.output(0) || (i == 2 && entry->source == attention.input_value(0)) ||
                           (i == 3 && entry->source == attention.input_value(2)));
        if (!same)
            return false;
    }
    return true;
}

// An attention step whose output only a Transpose to [B, Sq, H, Dv] reads (and ShapeOf) writes
// that layout itself (as a FusedAttention): the heads' merge that follows (a Reshape to
// [B, Sq, H * Dv]) then reads it in place, where the Transpose was a copy of the whole output.
bool merge_heads_in_place(const std::shared_ptr<Node>& node) {
    if (node->get_output_size() == 0)
        return false;
    std::vector<Node*> shapes;
    Node* reader = nullptr;
    for (const auto& input : node->output(0).get_target_inputs()) {
        Node* n = input.get_node();
        if (plan::is_shape_of(*n))
            shapes.push_back(n);
        else if (reader)
            return false;
        else
            reader = n;
    }
    const auto only_reader = [](const Node& n) -> Node* {
        const auto readers = n.output(0).get_target_inputs();
        return readers.size() == 1 ? readers.begin()->get_node() : nullptr;
    };
    Node* transpose = reader;
    // A Reshape to the shape it reads (exporters leave some before the merge) changes nothing.
    if (transpose && is_type<op::v1::Reshape>(transpose) && keeps_attention_shape(*transpose, *node))
        transpose = only_reader(*transpose);
    const auto* order =
        transpose && is_type<op::v1::Transpose>(transpose) ? plan::as_constant(transpose->input_value(1)) : nullptr;
    if (!order || order->cast_vector<int64_t>() != std::vector<int64_t>{0, 2, 1, 3})
        return false;
    const auto merged = query_major(node);
    if (!merged)
        return false;
    merged->set_friendly_name(node->get_friendly_name());
    if (node->get_output_size() > 1)
        node->output(1).replace(merged->output(1));
    // The shape of [B, H, Sq, Dv] is that of the merged output in the heads' order.
    const auto heads_order = op::v0::Constant::create(element::i64, Shape{4}, std::vector<int64_t>{0, 2, 1, 3});
    for (Node* shape : shapes) {
        const auto merged_shape = shape->clone_with_new_inputs({merged->output(0)});
        const auto gathered = std::make_shared<op::v8::Gather>(merged_shape, heads_order,
                                                               op::v0::Constant::create(element::i64, Shape{}, {0}));
        shape->output(0).replace(gathered->output(0));
    }
    return replace_output_update_name(transpose->output(0), merged->output(0));
}

}  // namespace

bool FuseAttention::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops())
        changed |= fuse_attention(node);
    for (const auto& node : model->get_ordered_ops())
        changed |= share_key_value_heads(node);
    for (const auto& node : model->get_ordered_ops())
        changed |= drop_open_mask(node) | merge_heads_in_place(node);
    return changed;
}

}  // namespace qx::cpu::passes
