// LinearAttention: shape inference, the shape checks shared by validation and evaluation, and
// the f32 evaluation, parallel over batches and key/value heads.

#include "quorvix/op/linear_attention.hpp"

#include <cmath>
#include <vector>

#include "dimension_util.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"

namespace qx::op::internal {

namespace {

// Names in the order of the six inputs; per_head and check_optional take an input's index into
// this array to name it in their error messages.
const char* const input_names[] = {"query", "key", "value", "state", "decay", "beta"};

// Sizes shared by all inputs; key_size and value_size are per head, taken from the query width
// over q_heads and the value width over kv_heads.
struct Geometry {
    Dimension batch, steps, key_size, value_size;
};

// `width` split into `heads` equal parts: the part's length.
Dimension per_head(const Node* node, const Dimension& width, int64_t heads, size_t index) {
    // An unknown width gives an unknown part. A known width must divide evenly, so 512 over 8
    // heads gives 64, while 500 over 8 fails validation.
    if (width.is_dynamic())
        return Dimension::dynamic();
    NODE_VALIDATION_CHECK(node, width.get_length() % heads == 0, "The ", input_names[index], " width (", width,
                          ") is not a multiple of its ", heads, " heads.");
    return Dimension(width.get_length() / heads);
}

// A scalar, or a shape of `expected` dimensions whose last one is one of `last`.
void check_optional(const Node* node, const PartialShape& shape, size_t index, const std::vector<Dimension>& expected,
                    const std::vector<Dimension>& last) {
    // A dynamic rank or a scalar is accepted as is; evaluate spreads a scalar over every position.
    if (shape.rank().is_dynamic() || shape.rank().get_length() == 0)
        return;
    // Otherwise the rank must be one more than the number of leading dimensions given, and each
    // leading dimension must be compatible. The last dimension must be compatible with at least
    // one choice in last.
    bool fits = shape.rank().get_length() == static_cast<int64_t>(expected.size() + 1);
    for (size_t i = 0; fits && i < expected.size(); ++i)
        fits = shape[i].compatible(expected[i]);
    if (fits) {
        const Dimension& end = shape[expected.size()];
        fits = std::any_of(last.begin(), last.end(), [&](const Dimension& d) { return end.compatible(d); });
    }
    NODE_VALIDATION_CHECK(node, fits, "The ", input_names[index], " ", shape,
                          " does not fit the query, key and value.");
}

Geometry geometry_of(const Node* node, const LinearAttention::Attributes& a, const std::vector<PartialShape>& shapes) {
    for (size_t i = 0; i < 3; ++i)
        NODE_VALIDATION_CHECK(node, shapes[i].rank().compatible(Dimension(3)), "The ", input_names[i],
                              " must have rank 3, got ", shapes[i], ".");
    // Batch and length come from the query, and the per-head sizes from query and value; a query
    // width of 512 with q_heads 8 gives key_size 64.
    Geometry g{dim(shapes[0], 0), dim(shapes[0], 1), per_head(node, dim(shapes[0], 2), a.q_heads, 0),
               per_head(node, dim(shapes[2], 2), a.kv_heads, 2)};
    // Merging refines batch and length with those of key and value, so a dynamic query dimension
    // becomes known if either has it, and a conflict fails.
    for (size_t i : {1, 2})
        NODE_VALIDATION_CHECK(node, Dimension::merge(g.batch, g.batch, dim(shapes[i], 0)) &&
                                        Dimension::merge(g.steps, g.steps, dim(shapes[i], 1)),
                              "The ", input_names[i], " ", shapes[i], " differs from the query in batch or length.");
    // The key holds kv_heads heads of key_size each: with key_size 64 and kv_heads 2, its width
    // must be 128.
    const Dimension kv_keys = g.key_size.is_static() ? Dimension(g.key_size.get_length() * a.kv_heads) : Dimension();
    NODE_VALIDATION_CHECK(node, dim(shapes[1], 2).compatible(kv_keys), "The key width (", dim(shapes[1], 2),
                          ") must be kv_heads times the query's head size (", kv_keys, ").");
    const Dimension heads(a.kv_heads);
    // The state is [batch, kv_heads, key_size, value_size]. Decay is [batch, length] plus one
    // value per kv head or per key row of every head. Beta is [batch, length] plus one value per
    // kv head or a single shared one.
    check_optional(node, shapes[3], 3, {g.batch, heads, g.key_size}, {g.value_size});
    check_optional(node, shapes[4], 4, {g.batch, g.steps}, {heads, kv_keys});
    check_optional(node, shapes[5], 5, {g.batch, g.steps}, {heads, Dimension(1)});
    return g;
}

// Element (b, t, i) of a scalar or [B, T, n] input.
struct StepInput {
    const float* data;
    size_t width;  // 0 for a scalar
    size_t steps;
    float at(size_t b, size_t t, size_t i) const { return width ? data[(b * steps + t) * width + i] : data[0]; }
};

}  // namespace

LinearAttention::LinearAttention(const OutputVector& args, const Attributes& attributes)
    : Op(args),
      m_attributes(attributes) {
    constructor_validate_and_infer_types();
}

LinearAttention::~LinearAttention() = default;

void LinearAttention::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 6, "LinearAttention expects 6 inputs, got ", get_input_size(), ".");
    const Attributes& a = m_attributes;
    // The multiple rule makes the grouping of query heads exact; requiring both counts to be
    // positive keeps per_head from dividing by zero.
    NODE_VALIDATION_CHECK(this, a.q_heads > 0 && a.kv_heads > 0 && a.q_heads % a.kv_heads == 0, "q_heads (",
                          a.q_heads, ") must be a positive multiple of kv_heads (", a.kv_heads, ").");
    element::Type type = element::dynamic;
    for (size_t i = 0; i < 6; ++i)
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)), "Input ", i,
                              " has the element type ", get_input_element_type(i), ", which differs from ", type, ".");
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(), "The element type must be floating point, got ",
                          type, ".");
    std::vector<PartialShape> shapes;
    for (size_t i = 0; i < 6; ++i)
        shapes.push_back(get_input_partial_shape(i));
    const Geometry g = geometry_of(this, a, shapes);
    const auto times = [](const Dimension& d, int64_t n) { return d.is_static() ? Dimension(d.get_length() * n) : d; };
    set_output_size(2);
    // The first output has q_heads heads of value_size each per step; the second is the state
    // after the last step.
    set_output_type(0, type, PartialShape{g.batch, g.steps, times(g.value_size, a.q_heads)});
    set_output_type(1, type, PartialShape{g.batch, Dimension(a.kv_heads), g.key_size, g.value_size});
}

bool LinearAttention::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("q_heads", m_attributes.q_heads);
    visitor.on_attribute("kv_heads", m_attributes.kv_heads);
    visitor.on_attribute("scale", m_attributes.scale);
    visitor.on_attribute("delta", m_attributes.delta);
    return true;
}

std::shared_ptr<Node> LinearAttention::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<LinearAttention>(inputs, m_attributes);
}

bool LinearAttention::has_evaluate() const { return get_input_element_type(0) == element::f32; }

bool LinearAttention::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 6 || inputs[0].get_element_type() != element::f32)
        return false;
    std::vector<PartialShape> shapes;
    // The concrete tensor shapes go through the same checks again, now with every dimension known,
    // before any data is read.
    for (const Tensor& input : inputs)
        shapes.push_back(input.get_shape());
    const Attributes& a = m_attributes;
    const Geometry g = geometry_of(this, a, shapes);
    const auto length = [](const Dimension& d) { return static_cast<size_t>(d.get_length()); };
    const size_t batch = length(g.batch), steps = length(g.steps), dk = length(g.key_size), dv = length(g.value_size);
    const size_t q_heads = static_cast<size_t>(a.q_heads), kv_heads = static_cast<size_t>(a.kv_heads);
    // Each kv head serves group query heads: with q_heads 8 and kv_heads 2, kv head 1 serves query
    // heads 4 to 7.
    const size_t group = q_heads / kv_heads;
    // A scale of 0 selects 1 / sqrt(key_size), which is 0.125 for a key_size of 64.
    const float scale = a.scale != 0.0f ? a.scale : 1.0f / std::sqrt(static_cast<float>(dk));
    const auto width = [&](size_t i) {
        const Shape& shape = inputs[i].get_shape();
        return shape.empty() ? size_t{0} : shape.back();
    };
    const StepInput decay{inputs[4].data<const float>(), width(4), steps};
    const StepInput beta{inputs[5].data<const float>(), width(5), steps};
    // A decay as wide as kv_heads * key_size gives one decay per key row; otherwise decay is one
    // value per kv head, or a scalar.
    const bool decay_per_row = decay.width == kv_heads * dk;
    const float* query = inputs[0].data<const float>();
    const float* key = inputs[1].data<const float>();
    const float* value = inputs[2].data<const float>();
    const float* past = inputs[3].data<const float>();
    // A scalar state fills every entry of each starting state with that one value.
    const bool past_filled = inputs[3].get_shape().empty();
    float* out = qx::prepare_output(outputs[0], element::f32, Shape{batch, steps, q_heads * dv}).data<float>();
    float* state_out = qx::prepare_output(outputs[1], element::f32, Shape{batch, kv_heads, dk, dv}).data<float>();

    // Each work item is one (batch, kv head) pair. Only that item writes its state slice and the
    // outputs of its query heads, so chunks never write the same memory.
    qx::parallel_for(batch * kv_heads, qx::grain_for(steps * dk * dv * (group + 3)), [&](size_t begin, size_t end) {
        std::vector<float> corrected(dv);
        for (size_t bg = begin; bg < end; ++bg) {
            const size_t b = bg / kv_heads, h = bg % kv_heads;
            float* s = state_out + bg * dk * dv;
            for (size_t i = 0; i < dk * dv; ++i)
                s[i] = past_filled ? past[0] : past[bg * dk * dv + i];
            for (size_t t = 0; t < steps; ++t) {
                const float* k = key + (b * steps + t) * kv_heads * dk + h * dk;
                const float* v = value + (b * steps + t) * kv_heads * dv + h * dv;
                for (size_t d = 0; d < dk; ++d) {
                    // Each key row is scaled by exp(decay), so decay is a log factor: 0 keeps the
                    // row, and about -0.693 halves it.
                    const float factor = std::exp(decay.at(b, t, decay_per_row ? h * dk + d : h));
                    for (size_t m = 0; m < dv; ++m)
                        s[d * dv + m] *= factor;
                }
                if (a.delta) {
                    // The delta rule first reads what the decayed state returns for this key. It
                    // then keeps only the difference from the value, scaled by beta, so the update
                    // below writes this corrected value instead.
                    const float weight = beta.at(b, t, beta.width == 1 ? 0 : h);
                    for (size_t m = 0; m < dv; ++m) {
                        float retrieved = 0.0f;
                        for (size_t d = 0; d < dk; ++d)
                            retrieved += s[d * dv + m] * k[d];
                        corrected[m] = weight * (v[m] - retrieved);
                    }
                    v = corrected.data();
                }
                // Adds the outer product of key and value to the state.
                for (size_t d = 0; d < dk; ++d)
                    for (size_t m = 0; m < dv; ++m)
                        s[d * dv + m] += k[d] * v[m];
                // Each query head of the group reads the state after this step's update, so the
                // output at step t already includes key and value t.
                for (size_t qh = h * group; qh < (h + 1) * group; ++qh) {
                    const float* q = query + (b * steps + t) * q_heads * dk + qh * dk;
                    float* y = out + (b * steps + t) * q_heads * dv + qh * dv;
                    for (size_t m = 0; m < dv; ++m) {
                        float acc = 0.0f;
                        for (size_t d = 0; d < dk; ++d)
                            acc += q[d] * s[d * dv + m];
                        y[m] = scale * acc;
                    }
                }
            }
        }
    });
    return true;
}

}  // namespace qx::op::internal
