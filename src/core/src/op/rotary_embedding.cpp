// RotaryEmbedding: the shape checks shared by validation and evaluation, and the f32 evaluation,
// one run of the vectors per thread.

#include "quorvix/op/rotary_embedding.hpp"

#include <algorithm>
#include <vector>

#include "attention_step.hpp"
#include "dimension_util.hpp"
#include "indexing_util.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/kernels/attention.hpp"

namespace qx::op::internal {

namespace {

// `shape` with a batch of one.
PartialShape one_batch(PartialShape shape) {
    shape[0] = 1;
    return shape;
}

// The count of rotated features, refusing caches and attributes that do not fit the data.
Dimension rotated_of(const Node* node, const RotaryEmbedding::Attributes& a, const std::vector<PartialShape>& shapes) {
    NODE_VALIDATION_CHECK(node, shapes[0].rank().compatible(Dimension(4)), "The data must have rank 4, got ", shapes[0],
                          ".");
    const Dimension size = dim(shapes[0], 3);
    NODE_VALIDATION_CHECK(node, a.rotated >= 0 && a.rotated % 2 == 0 &&
                                    (size.is_dynamic() || a.rotated <= size.get_length()),
                          "The rotated features (", a.rotated, ") must be even and at most the head size (", size,
                          ").");
    const Dimension rotated = a.rotated ? Dimension(a.rotated) : size;
    const Dimension half = rotated.is_static() ? Dimension(rotated.get_length() / 2) : Dimension::dynamic();
    NODE_VALIDATION_CHECK(node, rotated.is_dynamic() || rotated.get_length() % 2 == 0, "The head size (", size,
                          ") must be even to rotate it whole.");
    // With positions the tables hold a row per position; without, a row per token, where a batch of
    // one serves every batch entry (exporters build the angles from one row of positions).
    const PartialShape rows{dim(shapes[0], 0), dim(shapes[0], a.heads_first ? 2 : 1)};
    const bool by_position = shapes.size() == 4;
    if (by_position)
        NODE_VALIDATION_CHECK(node, shapes[3].compatible(rows), "The positions ", shapes[3], " must be ", rows, ".");
    const PartialShape expected =
        by_position ? PartialShape{Dimension::dynamic(), half} : PartialShape{rows[0], rows[1], half};
    for (size_t i : {1, 2}) {
        const bool fits = shapes[i].compatible(expected) || (!by_position && shapes[i].compatible(one_batch(expected)));
        NODE_VALIDATION_CHECK(node, fits, "The ", i == 1 ? "cosines " : "sines ", shapes[i], " must be ", expected,
                              ".");
    }
    return rotated;
}

// The angles and the layout of a rotation's vectors: pairs of their first `rotated` features are
// turned, the rest of `size` kept.
struct Turn {
    const float* cos;
    const float* sin;
    size_t half, rotated, size;
    bool interleaved;
};

// `rows` vectors `x_row` apart in x, dense in y; the angles of row r are row angle_rows[r * angle_step]
// of the tables.
void turn_rows(const Turn& t, const float* x, size_t x_row, size_t rows, const size_t* angle_rows, size_t angle_step,
               float* y) {
    if (!t.interleaved) {
        kernels::rotate_halves_f32(x, x_row, rows, t.cos, t.sin, angle_rows, angle_step, t.half, y, t.size);
    } else {
        for (size_t r = 0; r < rows; ++r) {
            const float* in = x + r * x_row;
            float* out = y + r * t.size;
            const float* c = t.cos + angle_rows[r * angle_step] * t.half;
            const float* n = t.sin + angle_rows[r * angle_step] * t.half;
            for (size_t k = 0; k < t.half; ++k) {
                const float x1 = in[2 * k], x2 = in[2 * k + 1];
                out[2 * k] = x1 * c[k] - x2 * n[k];
                out[2 * k + 1] = x1 * n[k] + x2 * c[k];
            }
        }
    }
    if (t.rotated < t.size)
        for (size_t r = 0; r < rows; ++r)
            std::copy(x + r * x_row + t.rotated, x + r * x_row + t.size, y + r * t.size + t.rotated);
}

// The row of the angle tables per (batch entry, token): the token's position where positions are
// given (the tables then hold every position), else its own row (a batch of one serving all).
std::vector<size_t> angle_rows_of(const Node* node, const TensorVector& inputs, size_t batch, size_t tokens) {
    std::vector<size_t> rows(batch * tokens);
    const size_t table_batch = inputs[1].get_shape()[0];
    if (inputs.size() == 3) {
        for (size_t i = 0; i < rows.size(); ++i)
            rows[i] = table_batch == 1 ? i % tokens : i;
        return rows;
    }
    const int64_t* positions = inputs[3].data<const int64_t>();
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<size_t>(
            indexing::checked_index(node, positions[i], static_cast<int64_t>(table_batch), 0, false));
    return rows;
}

}  // namespace

RotaryEmbedding::RotaryEmbedding(const OutputVector& args, const Attributes& attributes)
    : Op(args),
      m_attributes(attributes) {
    constructor_validate_and_infer_types();
}

RotaryEmbedding::~RotaryEmbedding() = default;

void RotaryEmbedding::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 3 || get_input_size() == 4,
                          "RotaryEmbedding expects 3 or 4 inputs, got ", get_input_size(), ".");
    element::Type type = element::dynamic;
    for (size_t i = 0; i < 3; ++i)
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)), "Input ", i,
                              " has the element type ", get_input_element_type(i), ", which differs from ", type, ".");
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(), "The element type must be floating point, got ",
                          type, ".");
    std::vector<PartialShape> shapes;
    for (size_t i = 0; i < get_input_size(); ++i)
        shapes.push_back(get_input_partial_shape(i));
    if (get_input_size() == 4) {
        const element::Type& positions = get_input_element_type(3);
        NODE_VALIDATION_CHECK(this, positions.is_dynamic() || positions == element::i64,
                              "The positions must be i64, got ", positions, ".");
    }
    rotated_of(this, m_attributes, shapes);
    set_output_type(0, type, get_input_partial_shape(0));
}

bool RotaryEmbedding::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("heads_first", m_attributes.heads_first);
    visitor.on_attribute("interleaved", m_attributes.interleaved);
    visitor.on_attribute("rotated", m_attributes.rotated);
    return true;
}

std::shared_ptr<Node> RotaryEmbedding::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<RotaryEmbedding>(inputs, m_attributes);
}

bool RotaryEmbedding::has_evaluate() const { return get_input_element_type(0) == element::f32; }

bool RotaryEmbedding::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != get_input_size() || inputs[0].get_element_type() != element::f32)
        return false;
    const Shape& shape = inputs[0].get_shape();
    std::vector<PartialShape> shapes;
    for (const Tensor& input : inputs)
        shapes.emplace_back(input.get_shape());
    const auto rotated = static_cast<size_t>(rotated_of(this, m_attributes, shapes).get_length());
    const Attributes& a = m_attributes;
    const size_t batch = shape[0], heads = shape[a.heads_first ? 1 : 2], tokens = shape[a.heads_first ? 2 : 1];
    const size_t size = shape[3], half = rotated / 2;
    // The data may be strided where its last axis is dense (the CPU plan's transposed heads).
    const Tensor data = readable_rows(inputs[0]);
    const std::vector<size_t> strided = element_steps(data);
    const std::vector<size_t> steps =
        strided.empty() ? std::vector<size_t>{shape[1] * shape[2] * shape[3], shape[2] * shape[3], shape[3]} : strided;
    const float* x = data.data<const float>();
    const std::vector<size_t> angle_rows = angle_rows_of(this, inputs, batch, tokens);
    outputs.resize(1);
    float* y = qx::prepare_output(outputs[0], element::f32, shape).data<float>();
    // The data as planes of `inner` vectors of `size`: per (b, h) the tokens when heads come first,
    // else per (b, s) the heads; the angles' row advances with the token.
    const size_t inner = a.heads_first ? tokens : heads, planes = batch * (a.heads_first ? heads : tokens);
    const Turn turn{inputs[1].data<const float>(), inputs[2].data<const float>(), half, rotated, size,
                    a.interleaved};
    // Vectors [begin, end) of the planes laid end to end. With heads first the angles' row advances
    // with the vector (the token); else the plane's heads share their token's row.
    const auto rotate_vectors = [&](size_t begin, size_t end) {
        for (size_t plane = begin / inner; plane * inner < end; ++plane) {
            const size_t b = plane / (planes / batch);
            const size_t first = plane / shape[1] * steps[0] + plane % shape[1] * steps[1];
            const size_t from = begin > plane * inner ? begin - plane * inner : 0;
            const size_t last = std::min(end - plane * inner, inner);
            const size_t* rows = angle_rows.data() + b * tokens + (a.heads_first ? from : plane % tokens);
            turn_rows(turn, x + first + from * steps[2], steps[2], last - from, rows, a.heads_first ? 1 : 0,
                      y + (plane * inner + from) * size);
        }
    };
    // One run of the vectors per thread, cut the same way on every call: each core rewrites the
    // result lines and reads the input lines it had on the call before, from its own cache. Chunks
    // taken from a counter moved them between cores on every call.
    const size_t vectors = planes * inner;
    const size_t parts = vectors ? qx::threads_for(vectors * size * 4) : 0;
    qx::parallel_parts(parts, [&](size_t part) {
        const auto [begin, end] = qx::even_range(part, parts, vectors);
        rotate_vectors(begin, end);
    });
    return true;
}

}  // namespace qx::op::internal
