// FusedAttention: shape inference, the size checks of masks, offsets and lengths (one home for
// validation and evaluation), and the f32 evaluation, parallel over blocks of queries of the heads
// that share a key/value head.

#include "quorvix/op/fused_attention.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "quorvix/base/parallel.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/kernels/math.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::internal {

namespace {

constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

// The lengths every input is checked against: [B, H, Sq, D] of the query, Hkv and Skv of the keys.
struct Sizes {
    Dimension batch, heads, queries, kv_heads, keys, value_size;
};

Dimension dim(const PartialShape& shape, size_t i) {
    return shape.rank().is_static() ? shape[i] : Dimension::dynamic();
}

// Merges dimension `i` of `shape` (of input `index`) into `into`, refusing a mismatch.
void merge(const Node* node, Dimension& into, const PartialShape& shape, size_t index, size_t i, const char* what) {
    const Dimension d = dim(shape, i);
    NODE_VALIDATION_CHECK(node, Dimension::merge(into, into, d), "The ", what, " of input ", index, " (", d,
                          ") does not match the query's and keys' (", into, ").");
}

// The sizes of the query, key and value shapes (of the node's inputs while validating, of the
// tensors while evaluating), refusing shapes that do not fit together.
Sizes sizes_of(const Node* node, const PartialShape& query, const PartialShape& key, const PartialShape& value) {
    const char* names[] = {"query", "key", "value"};
    const PartialShape* shapes[] = {&query, &key, &value};
    for (size_t i = 0; i < 3; ++i)
        NODE_VALIDATION_CHECK(node, shapes[i]->rank().compatible(Dimension(4)), "The ", names[i],
                              " must have rank 4, got ", *shapes[i], ".");
    Sizes s{dim(query, 0), dim(query, 1), dim(query, 2), Dimension::dynamic(), Dimension::dynamic(), dim(value, 3)};
    Dimension head_size = dim(query, 3);
    for (size_t index : {1, 2}) {
        const PartialShape& shape = *shapes[index];
        merge(node, s.batch, shape, index, 0, "batch");
        merge(node, s.kv_heads, shape, index, 1, "head count");
        merge(node, s.keys, shape, index, 2, "key count");
    }
    merge(node, head_size, key, 1, 3, "head size");
    if (s.heads.is_static() && s.kv_heads.is_static())
        NODE_VALIDATION_CHECK(node, s.kv_heads.get_length() > 0 && s.heads.get_length() % s.kv_heads.get_length() == 0,
                              "The query heads (", s.heads, ") must be a multiple of the key/value heads (",
                              s.kv_heads, ").");
    return s;
}

// The mask fits [B, H, Sq, <= Skv]; the offsets and lengths are scalars or one per batch.
void check_masks(const Node* node, const Sizes& s, const PartialShape& mask, const PartialShape& offset,
                 const PartialShape& lengths) {
    if (mask.rank().is_static() && mask.rank().get_length() > 0) {
        const int64_t rank = mask.rank().get_length();
        NODE_VALIDATION_CHECK(node, rank <= 4, "The mask must have rank 4 or less, got ", mask, ".");
        const Dimension& length = mask[rank - 1];
        NODE_VALIDATION_CHECK(node, length.is_dynamic() || s.keys.is_dynamic() ||
                                        length.get_length() <= s.keys.get_length(),
                              "The mask covers ", length, " keys, more than the ", s.keys, " keys.");
        const Dimension target[] = {s.batch, s.heads, s.queries};
        for (int64_t i = 0; i + 1 < rank; ++i) {
            const Dimension& d = mask[i];
            const Dimension& t = target[4 - rank + i];
            NODE_VALIDATION_CHECK(node, d.is_dynamic() || d.get_length() == 1 || d.compatible(t), "The mask ",
                                  mask, " does not broadcast to the scores [", s.batch, ",", s.heads, ",",
                                  s.queries, ",", s.keys, "].");
        }
    }
    for (const PartialShape* per_batch : {&offset, &lengths}) {
        const Dimension rank = per_batch->rank();
        NODE_VALIDATION_CHECK(node, rank.is_dynamic() || rank.get_length() == 0 ||
                                        (rank.get_length() == 1 && (*per_batch)[0].compatible(s.batch)),
                              "Offsets and key lengths must be scalars or one per batch (", s.batch, "), got ",
                              *per_batch, ".");
    }
}

// A strided view of the mask over [B, H, Sq, L]; scalar masks have L = 0 and apply to every key.
struct MaskView {
    const void* data = nullptr;
    bool boolean = false;
    size_t length = 0;
    bool scalar = true;
    bool neutral = false;  // a scalar that masks nothing and adds nothing
    size_t stride[3] = {0, 0, 0};

    MaskView(const Tensor& mask) : data(mask.data()), boolean(mask.get_element_type() == element::boolean) {
        const Shape& shape = mask.get_shape();
        if (shape.empty()) {
            neutral = bias(0, 0) == 0.0f;
            return;
        }
        scalar = false;
        length = shape.back();
        size_t step = length;
        for (size_t i = shape.size() - 1; i-- > 0;) {
            stride[3 - (shape.size() - 1) + i] = shape[i] == 1 ? 0 : step;
            step *= shape[i];
        }
    }
    // The additive bias of key j in the row starting at `row` (-inf: masked out).
    float bias(size_t row, size_t j) const {
        if (!scalar && j >= length)
            return minus_infinity;
        const size_t at = scalar ? 0 : row + j;
        if (boolean)
            return static_cast<const char*>(data)[at] ? 0.0f : minus_infinity;
        return static_cast<const float*>(data)[at];
    }
};

// The value for batch b of a scalar or per-batch integer input.
int64_t per_batch(const std::vector<int64_t>& values, size_t b) { return values.size() == 1 ? values[0] : values[b]; }

// One query row: its scores (q.k, unscaled) in place, the scores output if any, where its mask
// row starts, the query's key position and the count of keys that are not padding.
struct Row {
    float* weights;
    float* scores_out;
    size_t mask_row;
    __int128 position;
    int64_t valid;
};

// The keys [first, last) that the causal rule, the window and the padding leave to a row
// (reckoned wide, so that no offset or window overflows).
std::pair<int64_t, int64_t> visible_keys(const FusedAttention::Attributes& a, const Row& row, size_t keys) {
    using Wide = __int128;
    const Wide position = row.position;
    Wide first = 0, last = std::min<Wide>(keys, row.valid);
    if (a.causal)
        last = std::min(last, position + 1);
    if (a.right_window >= 0)
        last = std::min(last, position + a.right_window + 1);
    if (a.left_window >= 0)
        first = std::min<Wide>(std::max(first, position - a.left_window), keys);
    return {static_cast<int64_t>(first), static_cast<int64_t>(std::max(first, last))};
}

// The row's scores turned into probabilities (zeros when no key is attended), with the scores
// output written at the stage asked for.
void finish_row(const FusedAttention::Attributes& a, const Row& row, size_t keys, float scale, const MaskView& mask) {
    using Scores = FusedAttention::Scores;
    const auto cap = [&](float x) { return a.softcap > 0.0f ? a.softcap * std::tanh(x / a.softcap) : x; };
    float* w = row.weights;
    if (row.scores_out && (a.scores_output == Scores::raw || a.scores_output == Scores::capped))
        for (size_t j = 0; j < keys; ++j)
            row.scores_out[j] = a.scores_output == Scores::raw ? w[j] * scale : cap(w[j] * scale);
    const auto [first, last] = visible_keys(a, row, keys);
    bool attends = mask.neutral && first < last;
    for (auto j = static_cast<size_t>(first); j < static_cast<size_t>(last); ++j) {
        w[j] = cap(w[j] * scale);
        if (!mask.neutral) {
            const float bias = mask.bias(row.mask_row, j);
            w[j] = bias == minus_infinity ? minus_infinity : w[j] + bias;
            attends |= bias != minus_infinity;
        }
    }
    std::fill(w, w + first, minus_infinity);
    std::fill(w + last, w + keys, minus_infinity);
    if (row.scores_out && a.scores_output == Scores::masked)
        std::copy(w, w + keys, row.scores_out);
    if (attends && *std::max_element(w + first, w + last) != minus_infinity)
        kernels::softmax_row_f32(w, w, keys, false);
    else  // nothing to attend: zeros, not NaN
        std::fill(w, w + keys, 0.0f);
    if (row.scores_out && a.scores_output == Scores::probabilities)
        std::copy(w, w + keys, row.scores_out);
}

}  // namespace

FusedAttention::FusedAttention(const OutputVector& args, const Attributes& attributes)
    : Op(args),
      m_attributes(attributes) {
    constructor_validate_and_infer_types();
}

FusedAttention::~FusedAttention() = default;

void FusedAttention::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 6, "FusedAttention expects 6 inputs, got ", get_input_size(), ".");
    const Attributes& a = m_attributes;
    NODE_VALIDATION_CHECK(this, a.softcap >= 0.0f, "softcap must not be negative, got ", a.softcap, ".");
    NODE_VALIDATION_CHECK(this, a.left_window >= -1 && a.right_window >= -1,
                          "The window sizes must be -1 or more, got ", a.left_window, " and ", a.right_window, ".");
    const auto scores = static_cast<int64_t>(a.scores_output);
    NODE_VALIDATION_CHECK(this, scores >= -1 && scores <= 3, "scores_output must be in [-1, 3], got ", scores, ".");

    element::Type type = element::dynamic;
    for (size_t i = 0; i < 3; ++i)
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)), "Input ", i,
                              " has the element type ", get_input_element_type(i), ", which differs from ", type, ".");
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(), "The element type must be floating point, got ",
                          type, ".");
    const element::Type& mask_type = get_input_element_type(3);
    NODE_VALIDATION_CHECK(this, mask_type.is_dynamic() || mask_type == element::boolean || mask_type.compatible(type),
                          "The mask must be boolean or of the query's type, got ", mask_type, ".");
    for (size_t i : {4, 5}) {
        const element::Type& integer = get_input_element_type(i);
        NODE_VALIDATION_CHECK(this, integer.is_dynamic() || integer.is_integral_number(), "Input ", i,
                              " must be integer, got ", integer, ".");
    }

    const Sizes s = sizes_of(this, get_input_partial_shape(0), get_input_partial_shape(1), get_input_partial_shape(2));
    check_masks(this, s, get_input_partial_shape(3), get_input_partial_shape(4), get_input_partial_shape(5));
    set_output_size(a.scores_output == Scores::none ? 1 : 2);
    set_output_type(0, type, PartialShape{s.batch, s.heads, s.queries, s.value_size});
    if (a.scores_output != Scores::none)
        set_output_type(1, type, PartialShape{s.batch, s.heads, s.queries, s.keys});
}

bool FusedAttention::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("scale", m_attributes.scale);
    visitor.on_attribute("softcap", m_attributes.softcap);
    visitor.on_attribute("causal", m_attributes.causal);
    visitor.on_attribute("left_window", m_attributes.left_window);
    visitor.on_attribute("right_window", m_attributes.right_window);
    auto scores = static_cast<int64_t>(m_attributes.scores_output);
    visitor.on_attribute("scores_output", scores);
    m_attributes.scores_output = static_cast<Scores>(scores);
    return true;
}

std::shared_ptr<Node> FusedAttention::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<FusedAttention>(inputs, m_attributes);
}

bool FusedAttention::has_evaluate() const {
    const element::Type& mask = get_input_element_type(3);
    return get_input_element_type(0) == element::f32 && (mask == element::boolean || mask == element::f32);
}

bool FusedAttention::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 6 || !has_evaluate())
        return false;
    const Shape& q_shape = inputs[0].get_shape();
    // The shapes may have been dynamic while validating: check them as they are now.
    const Sizes s = sizes_of(this, q_shape, inputs[1].get_shape(), inputs[2].get_shape());
    const size_t batch = q_shape[0], heads = q_shape[1], queries = q_shape[2], head_size = q_shape[3];
    const auto length = [](const Dimension& d) { return static_cast<size_t>(d.get_length()); };
    const size_t kv_heads = length(s.kv_heads), keys = length(s.keys), value_size = length(s.value_size);
    const size_t group = heads / kv_heads;
    check_masks(this, s, inputs[3].get_shape(), inputs[4].get_shape(), inputs[5].get_shape());
    const auto offsets = shape_ops::values_i64(inputs[4]);
    const auto lengths = shape_ops::values_i64(inputs[5]);
    const MaskView mask(inputs[3]);

    const Attributes& a = m_attributes;
    const float scale = a.scale != 0.0f ? a.scale : 1.0f / std::sqrt(static_cast<float>(head_size));
    const float* query = inputs[0].data<const float>();
    const float* key = inputs[1].data<const float>();
    const float* value = inputs[2].data<const float>();
    float* out = qx::prepare_output(outputs[0], element::f32, Shape{batch, heads, queries, value_size}).data<float>();
    float* scores = nullptr;
    if (a.scores_output != Scores::none)
        scores = qx::prepare_output(outputs[1], element::f32, Shape{batch, heads, queries, keys}).data<float>();

    // Per task, a block of queries of the heads that share one key/value head: their rows copied
    // together, scores = q k^T by the product kernel, each row finished in place into
    // probabilities, y = p v by the product kernel, and y copied out.
    const size_t block = std::min(queries, std::max<size_t>(1, 128 / group));
    const size_t blocks = (queries + block - 1) / block, rows_max = group * block;
    const size_t work = rows_max * keys * (head_size + value_size + 16);
    qx::parallel_for(batch * kv_heads * blocks, qx::grain_for(work), [&](size_t begin, size_t end) {
        std::vector<float> weights(rows_max * keys), q(rows_max * head_size), y(rows_max * value_size);
        for (size_t task = begin; task < end; ++task) {
            const size_t kv = task / blocks, first = task % blocks * block;  // kv: b * kv_heads + g
            const size_t b = kv / kv_heads, count = std::min(block, queries - first), rows = group * count;
            // Row r * count + i is query first + i of head (kv % kv_heads) * group + r.
            const auto query_row = [&](size_t row) {
                return (b * heads + kv % kv_heads * group + row / count) * queries + first + row % count;
            };
            for (size_t row = 0; row < rows; ++row)
                std::copy_n(query + query_row(row) * head_size, head_size, q.data() + row * head_size);
            const kernels::GemmShape scores_shape{false, true, rows, keys, head_size, head_size, head_size, keys};
            kernels::gemm_serial(scores_shape, q.data(), key + kv * keys * head_size, weights.data());
            for (size_t row = 0; row < rows; ++row) {
                const size_t h = kv % kv_heads * group + row / count, i = first + row % count;
                const Row view{weights.data() + row * keys, scores ? scores + query_row(row) * keys : nullptr,
                               b * mask.stride[0] + h * mask.stride[1] + i * mask.stride[2],
                               __int128{per_batch(offsets, b)} + i, per_batch(lengths, b)};
                finish_row(a, view, keys, scale, mask);
            }
            const kernels::GemmShape values_shape{false, false, rows, value_size, keys, keys, value_size, value_size};
            kernels::gemm_serial(values_shape, weights.data(), value + kv * keys * value_size, y.data());
            for (size_t row = 0; row < rows; ++row)
                std::copy_n(y.data() + row * value_size, value_size, out + query_row(row) * value_size);
        }
    });
    return true;
}

}  // namespace qx::op::internal
