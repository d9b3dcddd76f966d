// ScaledDotProductAttention v13: shape inference over broadcast and grouped leading axes, and an
// evaluation by the fused attention step in f32 (the other real element types through
// reference::scaled_dot_product_attention).

#include "quorvix/op/scaled_dot_product_attention.hpp"

#include <cmath>
#include <limits>

#include "attention_step.hpp"
#include "op/util/input_types.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/attention.hpp"

namespace qx::op::v13 {

namespace {

using reference::RealTypes;
using internal::AttentionMask;
using internal::AttentionStep;
using internal::batch_offsets;
using internal::element_steps;
using internal::leading_axes;
using internal::row_step;

// The output's leading axes from query, key and value (static ranks of at least 2): numpy
// broadcasting, where on the heads axis key and value may hold a divisor of the query's heads.
// False when they do not fit, with `axis` naming the first axis that does not.
bool output_leading_axes(const PartialShape& query, const PartialShape& key, const PartialShape& value,
                         std::vector<Dimension>& out, size_t& axis) {
    // Counts the leading axes as the largest rank less 2 among the three inputs; callers ensure
    // every rank is at least 2. For example, query [2,8,5,64], key [2,2,7,64] and value [2,2,7,32]
    // give 2 leading axes.
    size_t rank = 0;
    for (const PartialShape* shape : {&query, &key, &value})
        rank = std::max(rank, static_cast<size_t>(shape->rank().get_length()) - 2);
    const auto q = leading_axes(query, rank), k = leading_axes(key, rank), v = leading_axes(value, rank);
    // Only a query of rank 3 or more has a heads axis, and only then may key and value group over
    // it.
    const bool query_has_heads = query.rank().get_length() >= 3;
    out = q;
    // On each axis, key and then value are merged into `out` by broadcasting. A failed merge is
    // let through only by grouping, and on a return of false `axis` keeps the axis that failed,
    // which the caller puts in its message.
    for (axis = 0; axis < rank; ++axis)
        for (const Dimension& d : {k[axis], v[axis]}) {
            if (Dimension::broadcast_merge(out[axis], out[axis], d))
                continue;
            // Grouping applies only to the last leading axis, with both sizes static and the
            // query's heads a multiple of the other's. With query heads 8, key heads 2 passes (8 %
            // 2 == 0) and `out` stays 8, while key heads 3 fails (8 % 3 == 2).
            const bool grouped = query_has_heads && axis + 1 == rank && out[axis].is_static() && d.is_static() &&
                                 out[axis].get_length() % d.get_length() == 0;
            if (!grouped)
                return false;
        }
    return true;
}

// The one element type of query, key and value, after checking the mask's and the scale's
// types and the scale's shape.
element::Type checked_types(const Node* node) {
    // Starts dynamic so the first static type among query, key and value fixes it, and any later
    // static type that differs fails the merge.
    element::Type type = element::dynamic;
    for (size_t i = 0; i < 3; ++i)
        NODE_VALIDATION_CHECK(node, element::Type::merge(type, type, node->get_input_element_type(i)),
                              "query, key and value must have one element type, got ",
                              node->get_input_element_type(0), ", ", node->get_input_element_type(1), " and ",
                              node->get_input_element_type(2), ".");
    NODE_VALIDATION_CHECK(node, type.is_dynamic() || type.is_real(), "The element type must be floating point, got ",
                          type, ".");
    // The mask at input 3 may be boolean or of the query's type; a dynamic type is accepted until
    // it is known.
    if (node->get_input_size() > 3) {
        const element::Type& mask = node->get_input_element_type(3);
        NODE_VALIDATION_CHECK(node, mask.is_dynamic() || mask == element::boolean || type.compatible(mask),
                              "The attention mask must be boolean or of the query's type, got ", mask, ".");
    }
    // The scale at input 4 must hold one value, either as a scalar or as shape [1].
    if (node->get_input_size() > 4) {
        NODE_VALIDATION_CHECK(node, type.compatible(node->get_input_element_type(4)),
                              "The scale must have the query's type, got ", node->get_input_element_type(4), ".");
        const PartialShape& scale = node->get_input_partial_shape(4);
        NODE_VALIDATION_CHECK(node, scale.rank().is_dynamic() || scale.rank().get_length() == 0 ||
                                        (scale.rank().get_length() == 1 && scale[0].compatible(1)),
                              "The scale must be a single value, got the shape ", scale, ".");
    }
    return type;
}

// The mask broadcasts to the scores [N..., L, S] without growing them.
void check_mask(const Node* node, const PartialShape& scores) {
    const PartialShape& mask = node->get_input_partial_shape(3);
    if (mask.rank().is_dynamic())
        return;
    // Merging into a copy of the scores and then requiring the result to stay compatible with them
    // lets the mask broadcast without enlarging any scores axis. For scores [2,8,5,7], a mask of
    // [1,5,7] passes, [2,1,1,5,7] fails on rank and [3,5,7] fails the merge.
    PartialShape merged = scores;
    NODE_VALIDATION_CHECK(node, mask.rank().get_length() <= scores.rank().get_length() &&
                                    PartialShape::broadcast_merge_into(merged, mask) && merged.compatible(scores),
                          "The attention mask ", mask, " does not broadcast to the scores ", scores, ".");
}

// A mask of rank below 2 seen as [1, keys] or [1, 1].
Shape mask_as_matrix(Shape shape) {
    // A mask of shape [7] becomes [1,7], and a scalar mask becomes [1,1].
    while (shape.size() < 2)
        shape.insert(shape.begin(), 1);
    return shape;
}

// The heads of `shape`'s last leading axis (right-aligned to the output's), 1 without one.
size_t heads_of(const Shape& shape) { return shape.size() >= 3 ? shape[shape.size() - 3] : 1; }

// The f32 evaluation by the fused attention step: the output's leading axes `lead` as [batch,
// heads] with the last of them the heads; keys and values grouped by their own head count where
// they share one that divides the query heads, else read once per query head. Query, key and
// value may be strided (the CPU plan's transposed heads) where their last axis is dense.
void evaluate_f32(const TensorVector& inputs, float* out, const Shape& lead, bool causal) {
    const Shape &query = inputs[0].get_shape(), &key = inputs[1].get_shape(), &value = inputs[2].get_shape();
    AttentionStep s;
    // The heads are the last leading axis and the batch is the product of the others. Zero heads
    // give a batch of 0 rather than dividing by zero.
    s.heads = lead.empty() ? 1 : lead.back();
    s.batch = s.heads ? shape_size(lead) / s.heads : 0;
    s.queries = query[query.size() - 2];
    s.keys = key[key.size() - 2];
    s.head_size = query.back();
    s.value_size = value.back();
    // Without a scale input the scale is 1/sqrt(head size), for example 0.125 for a head size of
    // 64.
    s.scale = inputs.size() > 4 ? reference::scalar_value<float>(inputs[4]) : 1.0f / std::sqrt(float(s.head_size));
    const size_t kv_heads = heads_of(key);
    // Key heads are used only when key and value agree, are nonzero and divide the query heads.
    // Otherwise every query head reads its own keys and values.
    s.kv_heads = kv_heads == heads_of(value) && kv_heads && s.heads % kv_heads == 0 ? kv_heads : s.heads;
    const auto query_steps = element_steps(inputs[0]), key_steps = element_steps(inputs[1]),
               value_steps = element_steps(inputs[2]);
    s.query = batch_offsets(query, lead, query_steps);
    s.query_row = row_step(query_steps);
    s.key_row = row_step(key_steps);
    s.value_row = row_step(value_steps);
    const size_t group = s.kv_heads ? s.heads / s.kv_heads : 1;
    // Takes, for each (batch, key head), the offset of the first query head of its group. With 8
    // heads, 2 key heads and a group of 4, i = 3 is batch 1, key head 1, and so per_head[1*8 +
    // 1*4] = per_head[12]. With a group of 1 the mapping is the identity.
    const auto per_kv_head = [&](const Shape& shape, const std::vector<size_t>& steps) {
        const auto per_head = batch_offsets(shape, lead, steps);
        std::vector<size_t> starts(s.batch * s.kv_heads);
        for (size_t i = 0; i < starts.size(); ++i)
            starts[i] = per_head[i / s.kv_heads * s.heads + i % s.kv_heads * group];
        return starts;
    };
    s.key = per_kv_head(key, key_steps);
    s.value = per_kv_head(value, value_steps);

    AttentionMask mask;
    mask.length = s.keys;
    // A mask with a single element holds one value for every score, and is built by
    // internal::scalar_mask from its element type.
    if (inputs.size() > 3 && inputs[3].get_size() == 1) {  // one value for every score (0: none)
        mask = internal::scalar_mask(inputs[3].data(), inputs[3].get_element_type() == element::boolean, s.keys);
    } else if (inputs.size() > 3) {
        const Shape matrix = mask_as_matrix(inputs[3].get_shape());
        mask.data = inputs[3].data();
        mask.boolean = inputs[3].get_element_type() == element::boolean;
        mask.neutral = false;
        mask.start = batch_offsets(matrix, lead);
        // A mask with one query row serves every query row (step 0), and a mask with one key
        // column serves every key (step 0). For a mask of [1,5,7] the row step is 7 and the key
        // step is 1; for [1,1,7] the row step is 0.
        mask.row_step = matrix[matrix.size() - 2] == 1 ? 0 : matrix.back();
        mask.key_step = matrix.back() == 1 ? 0 : 1;
    }
    internal::FusedAttention::Attributes a;
    a.causal = causal;
    internal::attention_step(a, s, mask, {0}, {std::numeric_limits<int64_t>::max()}, inputs[0].data<const float>(),
                             inputs[1].data<const float>(), inputs[2].data<const float>(), out, nullptr);
}

}  // namespace

ScaledDotProductAttention::ScaledDotProductAttention(const OutputVector& args, bool causal)
    : Op(args),
      m_causal(causal) {
    constructor_validate_and_infer_types();
}

ScaledDotProductAttention::~ScaledDotProductAttention() = default;

void ScaledDotProductAttention::validate_and_infer_types() {
    const size_t count = get_input_size();
    NODE_VALIDATION_CHECK(this, count >= 3 && count <= 5, "ScaledDotProductAttention expects 3 to 5 inputs, got ",
                          count, ".");
    const element::Type type = checked_types(this);

    const PartialShape &query = get_input_partial_shape(0), &key = get_input_partial_shape(1),
                       &value = get_input_partial_shape(2);
    // The type checks have already run; any dynamic rank leaves the output shape wholly dynamic.
    if (query.rank().is_dynamic() || key.rank().is_dynamic() || value.rank().is_dynamic()) {
        set_output_type(0, type, PartialShape::dynamic());
        return;
    }
    for (size_t i = 0; i < 3; ++i)
        NODE_VALIDATION_CHECK(this, get_input_partial_shape(i).rank().get_length() >= 2,
                              "query, key and value must have rank 2 or more, got ", get_input_partial_shape(i), ".");
    const int64_t q_rank = query.rank().get_length(), k_rank = key.rank().get_length(),
                  v_rank = value.rank().get_length();
    // Query and key must share their depth, and key and value must hold the same number of keys.
    NODE_VALIDATION_CHECK(this, query[q_rank - 1].compatible(key[k_rank - 1]), "The query depth (", query[q_rank - 1],
                          ") differs from the key depth (", key[k_rank - 1], ").");
    NODE_VALIDATION_CHECK(this, key[k_rank - 2].compatible(value[v_rank - 2]), "key and value hold different ",
                          "numbers of keys (", key[k_rank - 2], " and ", value[v_rank - 2], ").");
    std::vector<Dimension> lead;
    size_t axis = 0;
    NODE_VALIDATION_CHECK(this, output_leading_axes(query, key, value, lead, axis), "The leading axes of query ",
                          query, ", key ", key, " and value ", value, " do not broadcast (axis ", axis, ").");

    if (count > 3) {
        // The scores are the leading axes followed by [queries, keys], and the mask is checked
        // against them.
        std::vector<Dimension> scores = lead;
        scores.push_back(query[q_rank - 2]);
        scores.push_back(key[k_rank - 2]);
        check_mask(this, PartialShape(scores));
    }
    // The output is the leading axes followed by [queries, value depth]. The example above gives
    // [2,8,5,32].
    lead.push_back(query[q_rank - 2]);
    lead.push_back(value[v_rank - 1]);
    set_output_type(0, type, PartialShape(lead));
}

bool ScaledDotProductAttention::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("causal", m_causal);
    return true;
}

std::shared_ptr<Node> ScaledDotProductAttention::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<ScaledDotProductAttention>(inputs, m_causal);
}

bool ScaledDotProductAttention::has_evaluate() const {
    return reference::input_type_in<RealTypes>(*this);
}

// Returns false, without writing an output, when the input count, the ranks or the leading axes do
// not fit.
bool ScaledDotProductAttention::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() < 3 || inputs.size() > 5)
        return false;
    const Shape &query = inputs[0].get_shape(), &key = inputs[1].get_shape(), &value = inputs[2].get_shape();
    std::vector<Dimension> axes;
    size_t axis = 0;
    if (query.size() < 2 || key.size() < 2 || value.size() < 2 ||
        !output_leading_axes(PartialShape(query), PartialShape(key), PartialShape(value), axes, axis))
        return false;
    // The input shapes are static, so the merged leading axes convert to a Shape.
    const Shape lead = PartialShape(axes).to_shape();

    // This layout feeds only the reference path for non-f32 types; evaluate_f32 derives its own
    // steps from the operands.
    reference::AttentionLayout layout;
    layout.query_rows = query[query.size() - 2];
    layout.key_rows = key[key.size() - 2];
    layout.depth = query.back();
    layout.value_depth = value.back();
    layout.query = batch_offsets(query, lead);
    layout.key = batch_offsets(key, lead);
    layout.value = batch_offsets(value, lead);
    const Tensor* mask = inputs.size() > 3 ? &inputs[3] : nullptr;
    if (mask) {
        const Shape matrix = mask_as_matrix(mask->get_shape());
        layout.mask = batch_offsets(matrix, lead);
        layout.mask_row_step = matrix[matrix.size() - 2] == 1 ? 0 : matrix.back();
        layout.mask_key_step = matrix.back() == 1 ? 0 : 1;
    }
    const bool boolean_mask = mask && mask->get_element_type() == element::boolean;
    Shape out_shape = lead;
    out_shape.push_back(layout.query_rows);
    out_shape.push_back(layout.value_depth);
    // f32 takes the fused path on the operands from internal::readable_heads. An empty output
    // skips the computation but still counts as evaluated.
    if (inputs[0].get_element_type() == element::f32) {
        const TensorVector operands = internal::readable_heads(inputs);
        Tensor& out = reference::prepare_output(outputs, 0, element::f32, out_shape);
        if (out.get_size() != 0)
            evaluate_f32(operands, out.data<float>(), lead, m_causal);
        return true;
    }
    return dispatch_element_type(RealTypes{}, inputs[0].get_element_type(), [&]<class T>() {
        using C = reference::compute_t<T>;
        // The scale is computed in the compute type C, defaulting to 1/sqrt(depth).
        const C scale = inputs.size() > 4 ? reference::scalar_value<T>(inputs[4])
                                          : C(1) / std::sqrt(static_cast<C>(layout.depth));
        Tensor& out = reference::prepare_output(outputs, 0, inputs[0].get_element_type(), out_shape);
        // A non-boolean mask is passed as T values and a boolean one as bytes; at most one of the
        // two pointers is set.
        reference::scaled_dot_product_attention<T>(
            inputs[0].data<const T>(), inputs[1].data<const T>(), inputs[2].data<const T>(),
            mask && !boolean_mask ? mask->data<const T>() : nullptr,
            boolean_mask ? static_cast<const char*>(mask->data()) : nullptr, out.data<T>(), layout, scale, m_causal);
    });
}

}  // namespace qx::op::v13

QX_REGISTER_OPERATION(qx::op::v13::ScaledDotProductAttention, 13);
