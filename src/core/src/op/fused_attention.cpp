// FusedAttention: shape inference, the size checks of masks, offsets and lengths (one home for
// validation and evaluation), and the f32 evaluation by the fused attention step.

#include "quorvix/op/fused_attention.hpp"

#include <cmath>
#include <vector>

#include "attention_step.hpp"
#include "dimension_util.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::internal {

namespace {

// The lengths every input is checked against: [B, H, Sq, D] of the query, Hkv and Skv of the keys.
struct Sizes {
    // Each size is a Dimension, so during validation any of them may still be dynamic. kv_heads
    // and keys start dynamic and are filled from the key and value shapes only.
    Dimension batch, heads, queries, kv_heads, keys, value_size;
};

// Merges dimension `i` of `shape` (of input `index`) into `into`, refusing a mismatch; with
// `broadcast`, a 1 on either side stretches to the other.
void merge(const Node* node, Dimension& into, const PartialShape& shape, size_t index, size_t i, const char* what,
           bool broadcast = false) {
    const Dimension d = dim(shape, i);
    // Dimension::merge narrows `into` to the shared value. A dynamic `into` takes the first static
    // length it sees, and any later different length fails: dynamic, then 8, then 4 is refused.
    NODE_VALIDATION_CHECK(node, broadcast ? Dimension::broadcast_merge(into, into, d) : Dimension::merge(into, into, d),
                          "The ", what, " of input ", index, " (", d, ") does not match the query's and keys' (", into,
                          ").");
}

// The sizes of the query, key and value shapes (of the node's inputs while validating, of the
// tensors while evaluating), refusing shapes that do not fit together. With `broadcast` the batch
// is the three batches broadcast, and a single query head broadcasts to the key/value heads.
Sizes sizes_of(const Node* node, const PartialShape& query, const PartialShape& key, const PartialShape& value,
               bool broadcast) {
    const char* names[] = {"query", "key", "value"};
    const PartialShape* shapes[] = {&query, &key, &value};
    // Compatibility with 4 also lets a dynamic rank through.
    for (size_t i = 0; i < 3; ++i)
        NODE_VALIDATION_CHECK(node, shapes[i]->rank().compatible(Dimension(4)), "The ", names[i],
                              " must have rank 4, got ", *shapes[i], ".");
    // The value's last axis alone gives the output's value size; it need not equal the query's
    // head size.
    Sizes s{dim(query, 0), dim(query, 1), dim(query, 2), Dimension::dynamic(), Dimension::dynamic(), dim(value, 3)};
    Dimension head_size = dim(query, 3);
    // Inputs 1 and 2 are the key and value. They must agree with each other on heads and key
    // count, and with the query on batch.
    for (size_t index : {1, 2}) {
        const PartialShape& shape = *shapes[index];
        merge(node, s.batch, shape, index, 0, "batch", broadcast);
        merge(node, s.kv_heads, shape, index, 1, "head count");
        merge(node, s.keys, shape, index, 2, "key count");
    }
    // Only the key's last axis must match the query's head size.
    merge(node, head_size, key, 1, 3, "head size");
    // For example, with broadcast, a query of 1 head over keys of 8 heads yields 8 heads, which
    // the output shape then uses.
    if (broadcast && s.heads == Dimension(1) && s.kv_heads.is_static())
        s.heads = s.kv_heads;  // one query head read by every key/value head
    // Query heads are grouped over key/value heads: 32 over 8 passes (4 per group) and 32 over 6
    // fails. Zero key/value heads are refused before the modulo.
    if (s.heads.is_static() && s.kv_heads.is_static())
        NODE_VALIDATION_CHECK(node, s.kv_heads.get_length() > 0 && s.heads.get_length() % s.kv_heads.get_length() == 0,
                              "The query heads (", s.heads, ") must be a multiple of the key/value heads (",
                              s.kv_heads, ").");
    return s;
}

// The mask fits [B, H, Sq, <= Skv] (with `broadcast`, [B, H, Sq, Skv or 1]); the offsets and
// lengths are scalars or one per batch.
void check_masks(const Node* node, const Sizes& s, const PartialShape& mask, const PartialShape& offset,
                 const PartialShape& lengths, bool broadcast) {
    // A scalar mask, or one of unknown rank, skips these shape checks.
    if (mask.rank().is_static() && mask.rank().get_length() > 0) {
        const int64_t rank = mask.rank().get_length();
        NODE_VALIDATION_CHECK(node, rank <= 4, "The mask must have rank 4 or less, got ", mask, ".");
        // The last mask axis runs over the keys.
        const Dimension& length = mask[rank - 1];
        if (broadcast)
            NODE_VALIDATION_CHECK(node, length.compatible(1) || length.compatible(s.keys), "The mask covers ", length,
                                  " keys, neither one nor the ", s.keys, " keys.");
        else
            NODE_VALIDATION_CHECK(node, length.is_dynamic() || s.keys.is_dynamic() ||
                                            length.get_length() <= s.keys.get_length(),
                                  "The mask covers ", length, " keys, more than the ", s.keys, " keys.");
        const Dimension target[] = {s.batch, s.heads, s.queries};
        // Leading mask axes are right-aligned against [B, H, Sq]. A rank-2 mask [Sq, L] maps its
        // axis 0 to target[2], the queries; a rank-1 mask has only its key axis and skips this
        // loop.
        for (int64_t i = 0; i + 1 < rank; ++i) {
            const Dimension& d = mask[i];
            const Dimension& t = target[4 - rank + i];
            NODE_VALIDATION_CHECK(node, d.is_dynamic() || d.get_length() == 1 || d.compatible(t), "The mask ",
                                  mask, " does not broadcast to the scores [", s.batch, ",", s.heads, ",",
                                  s.queries, ",", s.keys, "].");
        }
    }
    // Each of the offsets and the key lengths passes if its rank is unknown, 0, or 1 with a length
    // compatible with the batch.
    for (const PartialShape* per_batch : {&offset, &lengths}) {
        const Dimension rank = per_batch->rank();
        NODE_VALIDATION_CHECK(node, rank.is_dynamic() || rank.get_length() == 0 ||
                                        (rank.get_length() == 1 && (*per_batch)[0].compatible(s.batch)),
                              "Offsets and key lengths must be scalars or one per batch (", s.batch, "), got ",
                              *per_batch, ".");
    }
}

// The mask tensor over [B, H, Sq, <= Skv] as the attention step reads it: a scalar applies to
// every score; otherwise its leading axes broadcast, right-aligned, to [B, H, Sq], and with
// `broadcast` a last axis of 1 to every key.
AttentionMask mask_of(const Tensor& mask, size_t batch, size_t heads, size_t keys, bool broadcast) {
    // The mask's element type alone decides whether it is read as boolean or as float values.
    const bool boolean = mask.get_element_type() == element::boolean;
    const Shape& shape = mask.get_shape();
    if (shape.empty())
        return scalar_mask(mask.data(), boolean, keys);
    AttentionMask m;
    m.data = mask.data();
    m.boolean = boolean;
    m.neutral = false;
    // With broadcast and a last axis of 1, the one value is reused for every key: length becomes
    // the key count and key_step becomes 0.
    const bool every_key = broadcast && shape.back() == 1;
    m.length = every_key ? keys : shape.back();
    m.key_step = every_key ? 0 : 1;
    size_t stride[3] = {0, 0, 0}, step = shape.back();
    // The loop walks the leading axes right to left, writing each stride into the slot of its
    // right-aligned axis and giving size-1 axes stride 0. For [1, 4, 5, 7] this gives stride[2] =
    // 7, stride[1] = 35 and stride[0] = 0. For [5, 7] only stride[2] = 7 is set, and the batch and
    // head strides stay 0.
    for (size_t i = shape.size() - 1; i-- > 0;) {
        stride[3 - (shape.size() - 1) + i] = shape[i] == 1 ? 0 : step;
        step *= shape[i];
    }
    // row_step moves the mask from one query row to the next.
    m.row_step = stride[2];
    // There is one start offset per (batch, head) pair, at index b * heads + h, so every head of
    // every batch finds its mask block.
    m.start.resize(batch * heads);
    for (size_t b = 0; b < batch; ++b)
        for (size_t h = 0; h < heads; ++h)
            m.start[b * heads + h] = b * stride[0] + h * stride[1];
    return m;
}

}  // namespace

// m_attributes is set in the initialiser list, before the validation in the body reads it.
FusedAttention::FusedAttention(const OutputVector& args, const Attributes& attributes)
    : Op(args),
      m_attributes(attributes) {
    constructor_validate_and_infer_types();
}

FusedAttention::~FusedAttention() = default;

void FusedAttention::validate_and_infer_types() {
    // The inputs are query, key, value, mask, offsets and key lengths, in that order, as the later
    // checks index them.
    NODE_VALIDATION_CHECK(this, get_input_size() == 6, "FusedAttention expects 6 inputs, got ", get_input_size(), ".");
    const Attributes& a = m_attributes;
    NODE_VALIDATION_CHECK(this, a.softcap >= 0.0f, "softcap must not be negative, got ", a.softcap, ".");
    NODE_VALIDATION_CHECK(this, a.left_window >= -1 && a.right_window >= -1,
                          "The window sizes must be -1 or more, got ", a.left_window, " and ", a.right_window, ".");
    // The enum goes through int64_t so that out-of-range values stored by visit_attributes are
    // caught here.
    const auto scores = static_cast<int64_t>(a.scores_output);
    NODE_VALIDATION_CHECK(this, scores >= -1 && scores <= 3, "scores_output must be in [-1, 3], got ", scores, ".");

    // Starting from dynamic, the merge takes the first static type among query, key and value and
    // refuses any other.
    element::Type type = element::dynamic;
    for (size_t i = 0; i < 3; ++i)
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)), "Input ", i,
                              " has the element type ", get_input_element_type(i), ", which differs from ", type, ".");
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(), "The element type must be floating point, got ",
                          type, ".");
    const element::Type& mask_type = get_input_element_type(3);
    // compatible() lets a dynamic query type accept any mask type here.
    NODE_VALIDATION_CHECK(this, mask_type.is_dynamic() || mask_type == element::boolean || mask_type.compatible(type),
                          "The mask must be boolean or of the query's type, got ", mask_type, ".");
    for (size_t i : {4, 5}) {
        const element::Type& integer = get_input_element_type(i);
        NODE_VALIDATION_CHECK(this, integer.is_dynamic() || integer.is_integral_number(), "Input ", i,
                              " must be integer, got ", integer, ".");
    }

    // The broadcast attribute changes how batches and heads merge and how the mask's key axis is
    // checked.
    const Sizes s = sizes_of(this, get_input_partial_shape(0), get_input_partial_shape(1), get_input_partial_shape(2),
                             a.broadcast);
    check_masks(this, s, get_input_partial_shape(3), get_input_partial_shape(4), get_input_partial_shape(5),
                a.broadcast);
    // A second output exists only when scores are requested.
    set_output_size(a.scores_output == Scores::none ? 1 : 2);
    // query_major_output swaps the heads and queries axes of the result. Its last axis is the
    // value size, not the head size.
    set_output_type(0, type, a.query_major_output ? PartialShape{s.batch, s.queries, s.heads, s.value_size}
                                                   : PartialShape{s.batch, s.heads, s.queries, s.value_size});
    // The scores span every key: [B, H, Sq, Skv].
    if (a.scores_output != Scores::none)
        set_output_type(1, type, PartialShape{s.batch, s.heads, s.queries, s.keys});
}

bool FusedAttention::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("scale", m_attributes.scale);
    visitor.on_attribute("softcap", m_attributes.softcap);
    visitor.on_attribute("causal", m_attributes.causal);
    visitor.on_attribute("left_window", m_attributes.left_window);
    visitor.on_attribute("right_window", m_attributes.right_window);
    // The enum is carried as int64_t so the visitor can read or replace it. The value written back
    // is whatever the visitor left, and it is checked only by the next validation.
    auto scores = static_cast<int64_t>(m_attributes.scores_output);
    visitor.on_attribute("scores_output", scores);
    m_attributes.scores_output = static_cast<Scores>(scores);
    visitor.on_attribute("query_major_output", m_attributes.query_major_output);
    visitor.on_attribute("broadcast", m_attributes.broadcast);
    return true;
}

std::shared_ptr<Node> FusedAttention::clone_with_new_inputs(const OutputVector& inputs) const {
    // The clone keeps all attributes and is validated again by the constructor.
    return std::make_shared<FusedAttention>(inputs, m_attributes);
}

bool FusedAttention::has_evaluate() const {
    const element::Type& mask = get_input_element_type(3);
    // Only an f32 query with a boolean or f32 mask is evaluated; validation ties the key and value
    // to the query's type.
    return get_input_element_type(0) == element::f32 && (mask == element::boolean || mask == element::f32);
}

bool FusedAttention::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Unsupported inputs return false rather than throwing.
    if (inputs.size() != 6 || !has_evaluate())
        return false;
    const Shape& q_shape = inputs[0].get_shape();
    // The shapes may have been dynamic while validating: check them as they are now.
    const bool broadcast = m_attributes.broadcast;
    // Sizes are recomputed from the concrete tensor shapes, so mismatches hidden by dynamic
    // dimensions now throw.
    const Sizes s = sizes_of(this, q_shape, inputs[1].get_shape(), inputs[2].get_shape(), broadcast);
    const auto length = [](const Dimension& d) { return static_cast<size_t>(d.get_length()); };
    // With broadcast, heads come from s, where a single query head was raised to the key/value
    // head count. Queries and head size come straight from the query shape.
    const size_t queries = q_shape[2], head_size = q_shape[3];
    const size_t batch = length(s.batch), heads = length(s.heads), kv_heads = length(s.kv_heads),
                 keys = length(s.keys), value_size = length(s.value_size);
    check_masks(this, s, inputs[3].get_shape(), inputs[4].get_shape(), inputs[5].get_shape(), broadcast);
    const auto offsets = shape_ops::values_i64(inputs[4]);
    const auto lengths = shape_ops::values_i64(inputs[5]);

    // A zero scale selects 1 / sqrt(head size): a head size of 64 gives 0.125.
    const float scale = m_attributes.scale != 0.0f ? m_attributes.scale : 1.0f / std::sqrt(float(head_size));
    // Query, key and value may be strided (the CPU plan's transposed heads).
    const TensorVector operands = readable_heads(inputs);
    const auto query_steps = element_steps(operands[0]), key_steps = element_steps(operands[1]),
               value_steps = element_steps(operands[2]);
    // The key and value offsets are laid out over kv_heads while the query's are laid out over
    // heads, so the step can address grouped heads.
    const AttentionStep step{batch, heads, kv_heads, queries, keys, head_size, value_size,
                             batch_offsets(q_shape, {batch, heads}, query_steps),
                             batch_offsets(inputs[1].get_shape(), {batch, kv_heads}, key_steps),
                             batch_offsets(inputs[2].get_shape(), {batch, kv_heads}, value_steps), scale,
                             row_step(query_steps), row_step(key_steps), row_step(value_steps),
                             m_attributes.query_major_output};
    // This matches the output shape inferred during validation.
    const Shape out_shape = step.query_major_output ? Shape{batch, queries, heads, value_size}
                                                    : Shape{batch, heads, queries, value_size};
    float* out = qx::prepare_output(outputs[0], element::f32, out_shape).data<float>();
    // scores stays null when no scores output is requested.
    float* scores = nullptr;
    if (m_attributes.scores_output != Scores::none)
        scores = qx::prepare_output(outputs[1], element::f32, Shape{batch, heads, queries, keys}).data<float>();
    // The mask is built from the evaluated batch, heads and key count, so a mask with a broadcast
    // head axis lines up with the raised head count.
    attention_step(m_attributes, step, mask_of(inputs[3], batch, heads, keys, broadcast), offsets, lengths,
                   operands[0].data<const float>(), operands[1].data<const float>(), operands[2].data<const float>(),
                   out, scores);
    return true;
}

}  // namespace qx::op::internal
