// GroupQueryAttention and PagedAttentionExtension: shape inference and f32 evaluations.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "op/util/input_types.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/op/group_query_attention.hpp"
#include "quorvix/op/paged_attention.hpp"

namespace qx::op {

namespace {

// Input `index` has rank `rank` (or a dynamic one).
void check_rank(const Node* node, size_t index, int64_t rank, const char* what) {
    // Only the rank is checked, and a dynamic rank is compatible with any required rank.
    const PartialShape& shape = node->get_input_partial_shape(index);
    NODE_VALIDATION_CHECK(node, shape.rank().compatible(Dimension(rank)), "Input ", index, " (", what,
                          ") must have rank ", rank, ", got ", shape, ".");
}

// The one element type of the inputs listed, floating point or dynamic.
element::Type common_real_type(const Node* node, std::initializer_list<size_t> indices) {
    // The type starts dynamic so the first input sets it and each later input must merge with it.
    // For example, f16, dynamic, f16 gives f16, while f16 then f32 fails the check and names the
    // f32 input.
    element::Type type = element::dynamic;
    for (size_t index : indices)
        NODE_VALIDATION_CHECK(node, element::Type::merge(type, type, node->get_input_element_type(index)),
                              "Input ", index, " has the element type ", node->get_input_element_type(index),
                              ", which differs from ", type, ".");
    // This runs after merging, so a fully dynamic set passes, while an integer type fails even
    // when every input agrees on it.
    NODE_VALIDATION_CHECK(node, type.is_dynamic() || type.is_real(),
                          "The element type must be floating point, got ", type, ".");
    return type;
}

// Dimension `i` of input `index`, dynamic when the rank is.
Dimension dim(const Node* node, size_t index, size_t i) {
    const PartialShape& shape = node->get_input_partial_shape(index);
    // With a static rank this indexes directly, so callers run check_rank on that input first.
    return shape.rank().is_static() ? shape[i] : Dimension::dynamic();
}

}  // namespace

namespace internal {

// The attributes are stored before validation runs because validate_and_infer_types reads
// num_heads and kv_num_heads.
GroupQueryAttention::GroupQueryAttention(const OutputVector& args, int64_t num_heads, int64_t kv_num_heads, float scale)
    : Op(args),
      m_num_heads(num_heads),
      m_kv_num_heads(kv_num_heads),
      m_scale(scale) {
    constructor_validate_and_infer_types();
}

GroupQueryAttention::~GroupQueryAttention() = default;

void GroupQueryAttention::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 5, "GroupQueryAttention expects 5 inputs, got ",
                          get_input_size(), ".");
    // Each key/value head serves a whole group of query heads; with 8 and 2, each serves 4.
    // Short-circuiting tests kv_num_heads > 0 before the modulo, so zero never divides.
    NODE_VALIDATION_CHECK(this, m_num_heads > 0 && m_kv_num_heads > 0 && m_num_heads % m_kv_num_heads == 0,
                          "num_heads (", m_num_heads, ") must be a positive multiple of kv_num_heads (",
                          m_kv_num_heads, ").");
    // All five inputs, the past caches included, share one floating-point type, which becomes the
    // type of all three outputs.
    const element::Type type = common_real_type(this, {0, 1, 2, 3, 4});
    const char* names[] = {"query", "key", "value", "past_key", "past_value"};
    for (size_t i = 0; i < 5; ++i)
        check_rank(this, i, i < 3 ? 3 : 4, names[i]);

    Dimension head_size = Dimension::dynamic();
    const Dimension query_width = dim(this, 0, 2);
    if (query_width.is_static()) {
        NODE_VALIDATION_CHECK(this, query_width.get_length() % m_num_heads == 0, "The query width (",
                              query_width, ") must be a multiple of num_heads (", m_num_heads, ").");
        // The head size comes only from the query width: a width of 512 with 8 heads gives 64. If
        // the query width is unknown, the head size stays dynamic and the checks below accept any
        // width.
        head_size = Dimension(query_width.get_length() / m_num_heads);
    }
    // Key and value pack kv_num_heads heads into their last dimension, so a head size of 64 with 2
    // key/value heads requires a width of 128.
    const Dimension kv_width = head_size.is_static() ? Dimension(head_size.get_length() * m_kv_num_heads)
                                                     : Dimension::dynamic();
    for (size_t i : {1, 2})
        NODE_VALIDATION_CHECK(this, dim(this, i, 2).compatible(kv_width), "The ", names[i], " width (",
                              dim(this, i, 2), ") must be kv_num_heads times the head size (", kv_width, ").");
    for (size_t i : {3, 4}) {
        NODE_VALIDATION_CHECK(this, dim(this, i, 1).compatible(Dimension(m_kv_num_heads)), "The ", names[i],
                              " must have kv_num_heads (", m_kv_num_heads, ") heads, got ", dim(this, i, 1), ".");
        NODE_VALIDATION_CHECK(this, dim(this, i, 3).compatible(head_size), "The ", names[i],
                              " head size (", dim(this, i, 3), ") must be ", head_size, ".");
    }

    // Each dimension starts from the query (or from past_key) and is narrowed by merging the other
    // inputs in, so a size known only on the key still reaches the outputs.
    Dimension batch = dim(this, 0, 0), sequence = dim(this, 0, 1), past = dim(this, 3, 2);
    for (size_t i : {1, 2, 3, 4})
        NODE_VALIDATION_CHECK(this, Dimension::merge(batch, batch, dim(this, i, 0)), "The batch of ", names[i],
                              " (", dim(this, i, 0), ") differs from the query's.");
    for (size_t i : {1, 2})
        NODE_VALIDATION_CHECK(this, Dimension::merge(sequence, sequence, dim(this, i, 1)), "The sequence of ",
                              names[i], " (", dim(this, i, 1), ") differs from the query's.");
    NODE_VALIDATION_CHECK(this, Dimension::merge(past, past, dim(this, 4, 2)),
                          "past_key and past_value hold different lengths.");

    // With a known query rank, the query shape is the output shape as is; otherwise a shape is
    // built from the merged batch and sequence.
    PartialShape output = get_input_partial_shape(0);
    if (output.rank().is_dynamic())
        output = PartialShape{batch, sequence, Dimension(query_width)};
    set_output_type(0, type, output);
    // The present caches hold past positions followed by new ones, so past 10 and sequence 3 give
    // a length of 13.
    const PartialShape present{batch, Dimension(m_kv_num_heads), past + sequence, head_size};
    set_output_type(1, type, present);
    set_output_type(2, type, present);
}

bool GroupQueryAttention::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("num_heads", m_num_heads);
    visitor.on_attribute("kv_num_heads", m_kv_num_heads);
    visitor.on_attribute("scale", m_scale);
    return true;
}

std::shared_ptr<Node> GroupQueryAttention::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<GroupQueryAttention>(inputs, m_num_heads, m_kv_num_heads, m_scale);
}

bool GroupQueryAttention::has_evaluate() const {
    // Only an f32 evaluation exists.
    return get_input_element_type(0) == element::f32;
}

bool GroupQueryAttention::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Apart from the input count and the query type, the shapes are used as inference left them.
    if (inputs.size() != 5 || inputs[0].get_element_type() != element::f32)
        return false;
    const Shape& q_shape = inputs[0].get_shape();
    const size_t batch = q_shape[0], length = q_shape[1], heads = static_cast<size_t>(m_num_heads);
    const size_t kv_heads = static_cast<size_t>(m_kv_num_heads), head_size = q_shape[2] / heads;
    const size_t past = inputs[3].get_shape()[2], total = past + length, group = heads / kv_heads;
    // A scale of 0 selects 1/sqrt(head_size), which is 0.125 for a head size of 64.
    const float scale = m_scale != 0.0f ? m_scale : 1.0f / std::sqrt(static_cast<float>(head_size));

    // present[b, g, t, d]: the cache positions, then the new ones.
    const Shape present_shape{batch, kv_heads, total, head_size};
    // Outputs 1 and 2 are the present key and value, built from past input o + 2 and new input o.
    // Rows t < past come from the cache; later rows come from new row t - past of the [batch,
    // length, kv_heads*head_size] input.
    for (size_t o : {1, 2}) {
        const float* cache = inputs[o + 2].data<const float>();
        const float* fresh = inputs[o].data<const float>();
        float* present = qx::prepare_output(outputs[o], element::f32, present_shape).data<float>();
        for (size_t b = 0; b < batch; ++b)
            for (size_t g = 0; g < kv_heads; ++g)
                for (size_t t = 0; t < total; ++t)
                    for (size_t d = 0; d < head_size; ++d)
                        present[((b * kv_heads + g) * total + t) * head_size + d] =
                            t < past ? cache[((b * kv_heads + g) * past + t) * head_size + d]
                                     : fresh[(b * length + t - past) * kv_heads * head_size + g * head_size + d];
    }
    // Attention reads keys and values back from the present outputs, so the loop above must fill
    // them first.
    const float* keys = outputs[1].data<const float>();
    const float* values = outputs[2].data<const float>();
    const float* query = inputs[0].data<const float>();
    float* out = qx::prepare_output(outputs[0], element::f32, q_shape).data<float>();
    std::vector<float> weights(total);
    for (size_t b = 0; b < batch; ++b)
        for (size_t h = 0; h < heads; ++h) {
            // Query heads map to key/value heads in consecutive groups: with 8 and 2 heads, heads
            // 0-3 use group 0 and heads 4-7 use group 1.
            const size_t g = h / group;
            const float* k = keys + (b * kv_heads + g) * total * head_size;
            const float* v = values + (b * kv_heads + g) * total * head_size;
            // New token i sits at position past + i, so with past 10 the token i = 2 attends to
            // positions 0 through 12 and to no later new token.
            for (size_t i = 0; i < length; ++i) {
                const float* q = query + (b * length + i) * heads * head_size + h * head_size;
                const size_t visible = past + i + 1;  // causal: up to the query's own position
                // The largest score is tracked so that every exponential below is taken of a value
                // of at most 0, which avoids overflow without changing the softmax.
                float top = -INFINITY;
                for (size_t t = 0; t < visible; ++t) {
                    float dot = 0.0f;
                    for (size_t d = 0; d < head_size; ++d)
                        dot += q[d] * k[t * head_size + d];
                    weights[t] = dot * scale;
                    top = std::max(top, weights[t]);
                }
                float sum = 0.0f;
                for (size_t t = 0; t < visible; ++t)
                    sum += weights[t] = std::exp(weights[t] - top);
                float* y = out + (b * length + i) * heads * head_size + h * head_size;
                for (size_t d = 0; d < head_size; ++d) {
                    float acc = 0.0f;
                    for (size_t t = 0; t < visible; ++t)
                        acc += weights[t] * v[t * head_size + d];
                    // Normalizing happens at output time; sum is at least 1 because the top score
                    // contributes exp(0).
                    y[d] = acc / sum;
                }
            }
        }
    return true;
}

}  // namespace internal

PagedAttentionExtension::PagedAttentionExtension(const OutputVector& args, bool write_kv_cache)
    : Op(args),
      m_write_kv_cache(write_kv_cache) {
    constructor_validate_and_infer_types();
}

PagedAttentionExtension::~PagedAttentionExtension() = default;

void PagedAttentionExtension::validate_and_infer_types() {
    // The 14th input, score_aggregation_window, is optional.
    NODE_VALIDATION_CHECK(this, get_input_size() == 13 || get_input_size() == 14,
                          "PagedAttentionExtension expects 13 inputs, got ", get_input_size(),
                          " (14 with score_aggregation_window).");
    struct Expected {
        const char* name;
        int64_t rank;
        bool is_i32;
    };
    static constexpr Expected expected[] = {
        {"query", 2, false},       {"key", 2, false},          {"value", 2, false},
        {"key_cache", 4, false},   {"value_cache", 4, false},  {"past_lens", 1, true},
        {"subsequence_begins", 1, true}, {"block_indices", 1, true}, {"block_indices_begins", 1, true},
        {"scale", 0, false},       {"sliding_window", 0, true}, {"alibi_slopes", 1, false},
        {"max_context_len", 0, true}, {"score_aggregation_window", 1, true},
    };
    // Only the first get_input_size() rows of the table are used, so the last row applies only
    // when that input exists.
    for (size_t i = 0; i < get_input_size(); ++i) {
        check_rank(this, i, expected[i].rank, expected[i].name);
        const element::Type& type = get_input_element_type(i);
        // Inputs 0-2 are left to common_real_type below; every other input must have its table
        // type or be dynamic.
        if (expected[i].is_i32)
            NODE_VALIDATION_CHECK(this, type.is_dynamic() || type == element::i32, "Input ", i, " (",
                                  expected[i].name, ") must be i32, got ", type, ".");
        else if (i > 2)
            NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(), "Input ", i, " (",
                                  expected[i].name, ") must be floating point, got ", type, ".");
    }
    // Only query, key and value must share a type here. has_evaluate additionally requires the
    // caches, scale and slopes to match the query.
    const element::Type type = common_real_type(this, {0, 1, 2});
    NODE_VALIDATION_CHECK(this, dim(this, 1, 1).compatible(dim(this, 2, 1)),
                          "key and value must have the same width.");
    // Token counts are merged so that each new token has one row in query, key and value.
    Dimension tokens = dim(this, 0, 0);
    for (size_t i : {1, 2})
        NODE_VALIDATION_CHECK(this, Dimension::merge(tokens, tokens, dim(this, i, 0)), "The tokens of ",
                              expected[i].name, " (", dim(this, i, 0), ") differ from the query's.");
    set_output_type(0, type, get_input_partial_shape(0));
    // Output 1 holds f32 scores, one per position of every sequence, a length known only at
    // evaluation.
    set_output_type(1, element::f32, PartialShape{Dimension::dynamic()});
}

std::shared_ptr<Node> PagedAttentionExtension::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<PagedAttentionExtension>(inputs, m_write_kv_cache);
}

namespace {

// The evaluation's view of the inputs: sizes, and where a sequence's positions live.
struct PagedBatch {
    // Holds a reference to the inputs, so a PagedBatch must not outlive that tensor vector.
    const TensorVector& in;
    // heads and kv_heads are set in the constructor body. depth, block_size and blocks come from
    // the key cache shape [blocks, kv_heads, block_size, depth].
    size_t heads, kv_heads, depth, block_size, blocks;
    const int32_t *past_lens, *begins, *block_indices, *block_begins;
    size_t sequences;

    explicit PagedBatch(const TensorVector& inputs)
        : in(inputs),
          depth(inputs[3].get_shape()[3]),
          block_size(inputs[3].get_shape()[2]),
          blocks(inputs[3].get_shape()[0]),
          past_lens(inputs[5].data<const int32_t>()),
          begins(inputs[6].data<const int32_t>()),
          block_indices(inputs[7].data<const int32_t>()),
          block_begins(inputs[8].data<const int32_t>()),
          sequences(inputs[5].get_size()) {
        // depth > 0 is tested first, so a zero head size fails the assertion instead of being
        // divided by.
        QX_ASSERT(depth > 0 && inputs[0].get_shape()[1] % depth == 0 && inputs[1].get_shape()[1] % depth == 0,
                  "PagedAttentionExtension: the query and key widths must be multiples of the head size ", depth);
        heads = inputs[0].get_shape()[1] / depth;
        kv_heads = inputs[1].get_shape()[1] / depth;
        QX_ASSERT(kv_heads == inputs[3].get_shape()[1] && inputs[4].get_shape() == inputs[3].get_shape() &&
                      heads % kv_heads == 0,
                  "PagedAttentionExtension: the caches ", inputs[3].get_shape(), " and ", inputs[4].get_shape(),
                  " do not fit ", heads, " query heads of ", kv_heads, " key/value heads");
        const size_t tokens = inputs[0].get_shape()[0];
        // The begin arrays are size-checked before begins[sequences] and block_begins[b + 1] are
        // read. For example, 3 sequences need 4 entries, such as 0, 5, 5, 12 for 12 tokens, where
        // the middle sequence has no new tokens.
        QX_ASSERT(inputs[6].get_size() == sequences + 1 && inputs[8].get_size() == sequences + 1,
                  "PagedAttentionExtension: subsequence_begins and block_indices_begins need ", sequences + 1,
                  " entries");
        QX_ASSERT(begins[0] == 0 && static_cast<size_t>(begins[sequences]) == tokens,
                  "PagedAttentionExtension: subsequence_begins must run from 0 to the token count ", tokens);
        for (size_t b = 0; b < sequences; ++b) {
            QX_ASSERT(past_lens[b] >= 0 && begins[b] <= begins[b + 1] && block_begins[b] >= 0 &&
                          block_begins[b] <= block_begins[b + 1] &&
                          static_cast<size_t>(block_begins[b + 1]) <= inputs[7].get_size(),
                      "PagedAttentionExtension: the lengths or begins of sequence ", b, " are out of order");
            // A sequence's blocks must have room for all its positions: past 30 plus 5 new tokens
            // with block size 16 need at least 3 blocks, which give 48 places.
            const size_t held = static_cast<size_t>(block_begins[b + 1] - block_begins[b]) * block_size;
            QX_ASSERT(held >= positions(b), "PagedAttentionExtension: sequence ", b, " has ", positions(b),
                      " positions but ", held, " places in its blocks");
            // Every block index a sequence uses must name an existing cache block, because
            // cache_place indexes with it unchecked.
            for (int32_t i = block_begins[b]; i < block_begins[b + 1]; ++i)
                QX_ASSERT(block_indices[i] >= 0 && static_cast<size_t>(block_indices[i]) < blocks,
                          "PagedAttentionExtension: block index ", block_indices[i], " is out of range of ", blocks,
                          " blocks");
        }
    }

    // past counts a sequence's cached positions, fresh counts its new tokens, and positions is the
    // sequence's full length.
    size_t past(size_t b) const { return static_cast<size_t>(past_lens[b]); }
    size_t fresh(size_t b) const { return static_cast<size_t>(begins[b + 1] - begins[b]); }
    size_t positions(size_t b) const { return past(b) + fresh(b); }

    // Key (cache 0) or value (cache 1) of position p of sequence b, head g: the cache for cached
    // positions, the key or value input for new ones.
    template <class T>
    const T* at(int cache, size_t b, size_t p, size_t g) const {
        // New positions are read straight from the key or value input at row begins[b] + p - past,
        // whether or not the cache was written.
        if (p >= past(b))
            return in[1 + cache].data<const T>() + ((begins[b] + p - past(b)) * kv_heads + g) * depth;
        return cache_place<T>(cache, b, p, g);
    }
    template <class T>
    T* cache_place(int cache, size_t b, size_t p, size_t g) const {
        // Position p lives in the sequence's (p / block_size)-th listed block; with block size 16,
        // p = 35 is slot 3 of the third listed block.
        const size_t block = static_cast<size_t>(block_indices[block_begins[b] + p / block_size]);
        // The pointer is non-const so that evaluate can write new positions into their cache
        // slots.
        return in[3 + cache].data<T>() + ((block * kv_heads + g) * block_size + p % block_size) * depth;
    }
};

// What every token's attention shares besides the batch.
template <class T>
struct PagedParameters {
    reference::compute_t<T> scale;
    int32_t sliding_window;
    const T* slopes;           // per query head, or null
    const int32_t* windows;    // score aggregation window per sequence, or null
};

// New token i of sequence b (token `token` of the batch), every head: its output row and its
// weights added to the sequence's scores (`scores`, indexed by position) when `scored`.
template <class T>
void attend(const PagedBatch& batch, const PagedParameters<T>& parameters, size_t b, size_t i, const T* query,
            T* out, float* scores, std::vector<reference::compute_t<T>>& weights) {
    using C = reference::compute_t<T>;
    const size_t depth = batch.depth, group = batch.heads / batch.kv_heads;
    // token indexes the batch-wide query rows, while last is the token's own position within its
    // sequence.
    const size_t token = static_cast<size_t>(batch.begins[b]) + i, last = batch.past(b) + i;
    const size_t window = static_cast<size_t>(std::max(parameters.sliding_window, 0));
    // With window 4 and last 9, from is 6 and the token sees positions 6 to 9; a window of 0 or
    // less lets it see positions 0 to last.
    const size_t from = window > 0 && last + 1 > window ? last + 1 - window : 0;
    // Scores count this token when it is among the last `windows[b]` of the sequence.
    const bool scored = !parameters.windows ||
                        static_cast<int64_t>(i) + parameters.windows[b] >= static_cast<int64_t>(batch.fresh(b));
    // weights holds one entry per visible position and is reassigned for each token because the
    // vector is shared across calls.
    weights.assign(last + 1 - from, C(0));
    std::vector<C> row(depth);
    for (size_t h = 0; h < batch.heads; ++h) {
        // Queries are [tokens, heads*depth], so head h of the token starts at (token*heads +
        // h)*depth.
        const T* q = query + (token * batch.heads + h) * depth;
        C top = -std::numeric_limits<C>::infinity();
        for (size_t j = from; j <= last; ++j) {
            const T* k = batch.at<T>(0, b, j, h / group);
            C dot = 0;
            for (size_t d = 0; d < depth; ++d)
                dot += static_cast<C>(q[d]) * static_cast<C>(k[d]);
            // With slopes, each score gets slope * (j - last): 0 at the token's own position, and
            // for a positive slope more negative the further back the position is.
            const C bias = parameters.slopes ? static_cast<C>(parameters.slopes[h]) * (C(j) - C(last)) : C(0);
            C& w = weights[j - from];
            w = dot * parameters.scale + bias;
            top = std::max(top, w);
        }
        C sum = 0;
        // Subtracting the maximum keeps each exponential at or below 1, and the sum is at least 1.
        for (C& w : weights)
            sum += w = std::exp(w - top);
        std::fill(row.begin(), row.end(), C(0));
        for (size_t j = from; j <= last; ++j) {
            // The normalized weights are added for every head, so a scored position's entry sums
            // over heads and over the scored tokens.
            const C w = weights[j - from] / sum;
            if (scored)
                scores[j] += static_cast<float>(w);
            const T* v = batch.at<T>(1, b, j, h / group);
            for (size_t d = 0; d < depth; ++d)
                row[d] += w * static_cast<C>(v[d]);
        }
        // Values are accumulated in compute_t<T> and converted to T only when stored.
        T* y = out + (token * batch.heads + h) * depth;
        for (size_t d = 0; d < depth; ++d)
            y[d] = static_cast<T>(row[d]);
    }
}

}  // namespace

bool PagedAttentionExtension::has_evaluate() const {
    const element::Type& type = get_input_element_type(0);
    // The optional 14th input means only 13 inputs are required.
    if (get_input_size() < 13 || !reference::contains(reference::RealTypes{}, type))
        return false;
    // evaluate reads the caches, scale and slopes as the query's type, so each must match it
    // exactly.
    for (size_t i : {3, 4, 9, 11})
        if (get_input_element_type(i) != type)
            return false;
    return true;
}

bool PagedAttentionExtension::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() < 13 || inputs.size() > 14)
        return false;
    const element::Type type = inputs[0].get_element_type();
    for (size_t i : {3, 4, 9, 11})
        if (inputs[i].get_element_type() != type)
            return false;
    const PagedBatch batch(inputs);
    // The pointer is null when the optional input is absent, in which case every new token counts
    // toward the scores.
    const int32_t* windows = inputs.size() == 14 ? inputs[13].data<const int32_t>() : nullptr;
    QX_ASSERT(!windows || inputs[13].get_size() == batch.sequences,
              "PagedAttentionExtension: score_aggregation_window needs one entry per sequence");
    // Scores cover every position of every sequence, past and new: sequences of 10 and 6 positions
    // give 16 entries, with the second sequence at 10..15.
    size_t total = 0;
    for (size_t b = 0; b < batch.sequences; ++b)
        total += batch.positions(b);
    if (outputs.size() < 2)
        outputs.resize(2);
    float* scores = qx::prepare_output(outputs[1], element::f32, Shape{total}).data<float>();
    // The scores are zeroed because attend only adds into them.
    std::fill(scores, scores + total, 0.0f);

    return dispatch_element_type(reference::RealTypes{}, type, [&]<class T>() {
        // The scale is read as a T scalar and sliding_window as the first i32 element. Slopes are
        // used only when there is exactly one per query head.
        const PagedParameters<T> parameters{reference::scalar_value<T>(inputs[9]), inputs[10].data<const int32_t>()[0],
                                            inputs[11].get_size() == batch.heads ? inputs[11].data<const T>() : nullptr,
                                            windows};
        T* out = qx::prepare_output(outputs[0], type, inputs[0].get_shape()).data<T>();
        std::vector<reference::compute_t<T>> weights;
        // first is the offset of sequence b's scores, advanced by that sequence's position count.
        for (size_t b = 0, first = 0; b < batch.sequences; first += batch.positions(b), ++b) {
            // When m_write_kv_cache is set, each new key and value is copied into its reserved
            // cache slot; attention still reads new positions from the inputs.
            if (m_write_kv_cache)
                for (size_t p = batch.past(b); p < batch.positions(b); ++p)
                    for (size_t g = 0; g < batch.kv_heads; ++g)
                        for (int cache : {0, 1})
                            std::copy_n(batch.at<T>(cache, b, p, g), batch.depth, batch.cache_place<T>(cache, b, p, g));
            // Tokens are handled one by one, and each reads only the inputs and the cache, never
            // another token's output.
            for (size_t i = 0; i < batch.fresh(b); ++i)
                attend(batch, parameters, b, i, inputs[0].data<const T>(), out, scores + first, weights);
        }
    });
}

}  // namespace qx::op
