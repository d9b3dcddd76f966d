// SDPAToPagedAttention. Matches are collected first and each is checked whole before anything
// changes, so an attention that does not fit is left as it was; then every match is rewritten
// and the state, outputs and parameters that only the old caches used are removed.

#include "quorvix/pass/sdpa_to_paged_attention.hpp"

#include <cmath>
#include <optional>
#include <unordered_set>

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/assign.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/paged_attention.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/read_value.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/scaled_dot_product_attention.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/transpose.hpp"

namespace qx::pass {

namespace {

// One cached input of an attention: Concat(past, new) along the sequence axis, and what the past
// and the concatenation are kept in.
struct Cached {
    Output<Node> fresh;                                    // the new keys or values [B, Hk, L, D]
    std::shared_ptr<op::v6::Assign> assign;                // stateful: the Assign of the Concat
    std::shared_ptr<op::util::Variable> variable;          // stateful: its variable
    std::vector<std::shared_ptr<op::v0::Result>> present;  // the Results of the Concat
};

struct Layer {
    std::shared_ptr<op::v13::ScaledDotProductAttention> attention;
    Cached key, value;
    int64_t heads = 0, kv_heads = 0, head_size = 0;
};

std::shared_ptr<op::v6::Assign> assign_of(const Model& model, const Node& concat,
                                          const std::shared_ptr<op::util::Variable>& variable) {
    for (const auto& sink : model.get_sinks()) {
        auto assign = as_type_ptr<op::v6::Assign>(sink);
        if (assign && assign->get_variable() == variable && assign->get_input_node_ptr(0) == &concat)
            return assign;
    }
    return nullptr;
}

// The cached form of `value`, or nothing when it is not one. The Concat may feed only the
// attention, its Assign and Results, since it goes away.
std::optional<Cached> cached(const Model& model, const Output<Node>& value, const Node& attention) {
    auto concat = as_type_ptr<op::v0::Concat>(value.get_node_shared_ptr());
    if (!concat || concat->get_input_size() != 2 || concat->get_output_partial_shape(0).rank() != Dimension(4) ||
        concat->get_concatenation_axis() != 2)
        return std::nullopt;
    Cached found{concat->input_value(1), nullptr, nullptr, {}};
    const auto past = concat->input_value(0).get_node_shared_ptr();
    if (auto read = as_type_ptr<op::v6::ReadValue>(past)) {
        // The variable goes away with the Concat, so nothing else may read it.
        if (read->output(0).get_target_inputs().size() != 1)
            return std::nullopt;
        found.variable = read->get_variable();
        found.assign = assign_of(model, *concat, found.variable);
        if (!found.assign)
            return std::nullopt;
    } else if (!as_type_ptr<op::v0::Parameter>(past)) {
        return std::nullopt;
    }
    for (const auto& input : concat->output(0).get_target_inputs()) {
        Node* consumer = input.get_node();
        if (auto result = as_type_ptr<op::v0::Result>(consumer->shared_from_this()))
            found.present.push_back(result);
        else if (consumer != &attention && consumer != found.assign.get())
            return std::nullopt;
    }
    return found;
}

// The static length of axis `axis` of `value`, or -1.
int64_t static_axis(const Output<Node>& value, size_t axis) {
    const PartialShape& shape = value.get_partial_shape();
    if (shape.rank() != Dimension(4) || shape[axis].is_dynamic())
        return -1;
    return shape[axis].get_length();
}

std::optional<Layer> match(const Model& model, const std::shared_ptr<Node>& node) {
    auto attention = as_type_ptr<op::v13::ScaledDotProductAttention>(node);
    if (!attention)
        return std::nullopt;
    auto key = cached(model, attention->input_value(1), *attention);
    auto value = cached(model, attention->input_value(2), *attention);
    if (!key || !value)
        return std::nullopt;
    Layer layer{attention, *key, *value, static_axis(attention->input_value(0), 1),
                static_axis(key->fresh, 1), static_axis(attention->input_value(0), 3)};
    const bool fits = layer.heads > 0 && layer.kv_heads > 0 && layer.head_size > 0 &&
                      layer.heads % layer.kv_heads == 0 && static_axis(value->fresh, 1) == layer.kv_heads &&
                      static_axis(key->fresh, 3) == layer.head_size && static_axis(value->fresh, 3) == layer.head_size;
    return fits ? std::optional<Layer>(layer) : std::nullopt;
}

std::shared_ptr<op::v0::Parameter> named_parameter(const element::Type& type, const PartialShape& shape,
                                                   const std::string& name) {
    auto parameter = std::make_shared<op::v0::Parameter>(type, shape);
    parameter->set_friendly_name(name);
    parameter->output(0).set_names({name});
    return parameter;
}

Output<Node> index_constant(const Shape& shape, const std::vector<int64_t>& values) {
    return std::make_shared<op::v0::Constant>(element::i64, shape, values)->output(0);
}

// [B, heads, L, D] <-> [B, L, heads, D].
Output<Node> swap_heads_and_tokens(const Output<Node>& value) {
    return std::make_shared<op::v1::Transpose>(value, index_constant({4}, {0, 2, 1, 3}))->output(0);
}

// [B, L, heads, D] as [B * L, heads * D].
Output<Node> flatten_tokens(const Output<Node>& by_token, int64_t width) {
    return std::make_shared<op::v1::Reshape>(by_token, index_constant({2}, {-1, width}), false)->output(0);
}

// [B, heads, L, D] as [B * L, heads * D].
Output<Node> to_tokens(const Output<Node>& value, int64_t width) {
    return flatten_tokens(swap_heads_and_tokens(value), width);
}

// Every node the results and sinks depend on.
std::unordered_set<const Node*> live_nodes(const Model& model) {
    std::vector<const Node*> pending;
    for (const auto& result : model.get_results())
        pending.push_back(result.get());
    for (const auto& sink : model.get_sinks())
        pending.push_back(sink.get());
    std::unordered_set<const Node*> live;
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (!live.insert(node).second)
            continue;
        for (size_t i = 0; i < node->get_input_size(); ++i)
            pending.push_back(node->get_input_node_ptr(i));
    }
    return live;
}

// The inputs every layer shares.
struct SharedInputs {
    std::shared_ptr<op::v0::Parameter> past_lens, subsequence_begins, block_indices, block_indices_begins,
        max_context_len, score_aggregation_window;
};

SharedInputs make_shared_inputs(bool score_aggregation) {
    const PartialShape list{Dimension::dynamic()};
    return {named_parameter(element::i32, list, "past_lens"),
            named_parameter(element::i32, list, "subsequence_begins"),
            named_parameter(element::i32, list, "block_indices"),
            named_parameter(element::i32, list, "block_indices_begins"),
            named_parameter(element::i32, PartialShape{}, "max_context_len"),
            score_aggregation ? named_parameter(element::i32, list, "score_aggregation_window") : nullptr};
}


// A scalar of the attention's scale: its scale input, or 1 / sqrt(D).
Output<Node> scale_of(const op::v13::ScaledDotProductAttention& attention, int64_t head_size) {
    if (attention.get_input_size() > 4)
        return std::make_shared<op::v1::Reshape>(attention.input_value(4), index_constant({0}, {}), false)->output(0);
    return std::make_shared<op::v0::Constant>(attention.get_input_element_type(0), Shape{},
                                              1.0 / std::sqrt(static_cast<double>(head_size)))
        ->output(0);
}

// What one rewritten layer adds to the model: its caches, its own block indices and its scores
// Result when the flags ask for them.
struct Added {
    ParameterVector caches;
    std::shared_ptr<op::v0::Parameter> block_indices;
    std::shared_ptr<op::v0::Result> scores;
};

// Puts PagedAttentionExtension in the place of layer `n`'s attention.
Added rewrite(const Layer& layer, size_t n, const SharedInputs& shared, bool own_block_indices, bool score_output) {
    const auto& attention = layer.attention;
    const Output<Node> query = attention->input_value(0);
    std::string suffix = ".";
    suffix += std::to_string(n);
    Added added;
    const PartialShape cache_shape{Dimension::dynamic(), layer.kv_heads, Dimension::dynamic(), layer.head_size};
    for (const char* name : {"key_cache", "value_cache"})
        added.caches.push_back(named_parameter(query.get_element_type(), cache_shape, name + suffix));
    if (own_block_indices)
        added.block_indices =
            named_parameter(element::i32, PartialShape{Dimension::dynamic()}, "block_indices" + suffix);

    const Output<Node> query_by_token = swap_heads_and_tokens(query);
    OutputVector args{flatten_tokens(query_by_token, layer.heads * layer.head_size),
                      to_tokens(layer.key.fresh, layer.kv_heads * layer.head_size),
                      to_tokens(layer.value.fresh, layer.kv_heads * layer.head_size),
                      added.caches[0],
                      added.caches[1],
                      shared.past_lens,
                      shared.subsequence_begins,
                      own_block_indices ? added.block_indices : shared.block_indices,
                      shared.block_indices_begins,
                      scale_of(*attention, layer.head_size),
                      std::make_shared<op::v0::Constant>(element::i32, Shape{}, 0),
                      std::make_shared<op::v0::Constant>(query.get_element_type(), Shape{0}),
                      shared.max_context_len};
    if (shared.score_aggregation_window)
        args.push_back(shared.score_aggregation_window);
    auto paged = std::make_shared<op::PagedAttentionExtension>(args, true);
    paged->set_friendly_name(attention->get_friendly_name() + "/paged_attention");

    // Back to [B, heads, L, D] through the query's [B, L, heads, D] shape.
    auto unflat =
        std::make_shared<op::v1::Reshape>(paged->output(0), std::make_shared<op::v3::ShapeOf>(query_by_token), false);
    const Output<Node> output = swap_heads_and_tokens(unflat);
    output.get_node()->set_friendly_name(attention->get_friendly_name());
    output.set_names(attention->output(0).get_names());
    attention->output(0).replace(output);

    if (score_output) {
        added.scores = std::make_shared<op::v0::Result>(paged->output(1));
        added.scores->set_friendly_name("scores" + suffix);
        paged->output(1).set_names({"scores" + suffix});
    }
    return added;
}

// Removes the state and the present outputs of the layer's old cache.
void drop_cache(Model& model, const Layer& layer) {
    for (const Cached* input : {&layer.key, &layer.value}) {
        if (input->assign) {
            model.remove_sink(input->assign);
            model.remove_variable(input->variable);
        }
        for (const auto& result : input->present)
            model.remove_result(result);
    }
}
}  // namespace

SDPAToPagedAttention::SDPAToPagedAttention(bool use_block_indices_inputs,
                                           bool use_score_outputs,
                                           bool allow_score_aggregation,
                                           bool allow_cache_rotation,
                                           bool allow_xattention,
                                           bool allow_adaptive_rkv,
                                           bool allow_qq_bias,
                                           bool is_draft_model)
    : m_use_block_indices_inputs(use_block_indices_inputs),
      m_use_score_outputs(use_score_outputs),
      m_allow_score_aggregation(allow_score_aggregation),
      m_allow_cache_rotation(allow_cache_rotation),
      m_allow_xattention(allow_xattention),
      m_allow_adaptive_rkv(allow_adaptive_rkv),
      m_allow_qq_bias(allow_qq_bias),
      m_is_draft_model(is_draft_model) {}

bool SDPAToPagedAttention::run_on_model(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "SDPAToPagedAttention: no model to transform");
    // PagedAttentionExtension has no inputs for these; refused before anything changes.
    const std::pair<bool, const char*> unsupported[] = {{m_allow_cache_rotation, "allow_cache_rotation"},
                                                        {m_allow_xattention, "allow_xattention"},
                                                        {m_allow_adaptive_rkv, "allow_adaptive_rkv"},
                                                        {m_allow_qq_bias, "allow_qq_bias"}};
    for (const auto& [on, name] : unsupported)
        if (on)
            QX_NOT_IMPLEMENTED("SDPAToPagedAttention: ", name, " is not supported");
    // A draft model of speculative decoding is rewritten the same way.
    (void)m_is_draft_model;

    std::vector<Layer> layers;
    for (const auto& node : model->get_ordered_ops())
        if (auto layer = match(*model, node))
            layers.push_back(*layer);
    if (layers.empty())
        return false;

    const auto live_before = live_nodes(*model);
    const ParameterVector original_parameters = model->get_parameters();
    const SharedInputs shared = make_shared_inputs(m_allow_score_aggregation);
    ParameterVector caches, block_indices;
    ResultVector scores;
    for (size_t n = 0; n < layers.size(); ++n) {
        const Added added = rewrite(layers[n], n, shared, m_use_block_indices_inputs, m_use_score_outputs);
        caches.insert(caches.end(), added.caches.begin(), added.caches.end());
        if (added.block_indices)
            block_indices.push_back(added.block_indices);
        if (added.scores)
            scores.push_back(added.scores);
        drop_cache(*model, layers[n]);
    }

    // Parameters that fed only what went away (past key/values, the attention mask) go too.
    const auto live_after = live_nodes(*model);
    for (const auto& parameter : original_parameters)
        if (live_before.count(parameter.get()) && !live_after.count(parameter.get()))
            model->remove_parameter(parameter);
    model->add_parameters(caches);
    model->add_parameters({shared.past_lens, shared.subsequence_begins});
    model->add_parameters(m_use_block_indices_inputs ? block_indices : ParameterVector{shared.block_indices});
    model->add_parameters({shared.block_indices_begins, shared.max_context_len});
    if (shared.score_aggregation_window)
        model->add_parameters({shared.score_aggregation_window});
    model->add_results(scores);
    model->validate_nodes_and_infer_types();
    return true;
}

}  // namespace qx::pass
