/*
 * Builds the sequence start, start+step, … that stops before reaching stop, in a chosen numeric
 * output type. One helper turns the three scalar inputs into a start, a step and an element count,
 * and rejects zero steps, non-finite real inputs and oversized ranges. Shape inference calls it
 * when all three inputs fold to constants, which fixes the output length. Evaluation calls it
 * again on the runtime tensors and then fills the output. Integer output types are computed in
 * int64 and real ones in double, then converted to the output type.
 */
#include "quorvix/op/range.hpp"

#include <cmath>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::op::v4 {
namespace {

// Types narrower than 8 bits fail the bitwidth test, so only real and integral types of a byte or
// wider count as numeric.
bool is_numeric(const element::Type& type) {
    return (type.is_real() || type.is_integral_number()) && type.bitwidth() >= 8;
}

// One scalar input: its data and element type.
struct Scalar {
    const void* data;
    element::Type type;
};

// The numbers of a range in the output type's arithmetic: integers (as int64) or reals (as
// double).
struct Numbers {
    // Selects which start/step pair is filled; the other pair keeps the zeros set at construction.
    bool integral;
    int64_t start_i, step_i;
    double start_d, step_d;
    size_t count;
};

// More elements than any tensor can hold.
constexpr int64_t max_count = int64_t{1} << 62;

Numbers range_numbers(const Node* node, const element::Type& type, const Scalar (&inputs)[3]) {
    Numbers n{type.is_integral_number(), 0, 0, 0, 0, 0};
    if (n.integral) {
        // Each input converted to the output type once (truncated, saturated), then exact.
        int64_t v[3];
        for (size_t i = 0; i < 3; ++i) {
            std::vector<char> converted(type.size());
            element::convert_elements(inputs[i].data, inputs[i].type, converted.data(), type, 1);
            // The value, already in the output type, is widened to int64 for the count and fill
            // arithmetic.
            v[i] = element::cast_elements<int64_t>(converted.data(), type, 1)[0];
        }
        NODE_VALIDATION_CHECK(node, v[2] != 0, "'step' cannot be zero (in ", type, ").");
        // The span is taken in 128 bits so that stop - start cannot overflow for extreme int64
        // values.
        const __int128 span = static_cast<__int128>(v[1]) - v[0];
        // Ceiling division in the step's direction. Start 0, stop 10, step 3 gives (10 + 2) / 3 =
        // 4 elements (0, 3, 6, 9). Start 10, stop 0, step -3 gives (-10 - 2) / -3 = 4 elements
        // (10, 7, 4, 1). A stop on the wrong side of start, such as start 5, stop 0, step 1, gives
        // -5, which is clamped to 0.
        const __int128 count = (span + v[2] - (v[2] > 0 ? 1 : -1)) / v[2];
        NODE_VALIDATION_CHECK(node, count <= max_count, "The range holds too many elements.");
        n.start_i = v[0];
        n.step_i = v[2];
        n.count = count > 0 ? static_cast<size_t>(count) : 0;
        return n;
    }
    double v[3];
    for (size_t i = 0; i < 3; ++i)
        v[i] = element::cast_elements<double>(inputs[i].data, inputs[i].type, 1)[0];
    NODE_VALIDATION_CHECK(node, std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]),
                          "start, stop and step must be finite.");
    NODE_VALIDATION_CHECK(node, v[2] != 0, "'step' cannot be zero.");
    // Same rule in double: start 0, stop 1, step 0.3 gives ceil(3.33) = 4 elements, 0 through 0.9.
    // A negative quotient means an empty range.
    const double count = std::ceil((v[1] - v[0]) / v[2]);
    NODE_VALIDATION_CHECK(node, count <= static_cast<double>(max_count), "The range holds too many elements.");
    n.start_d = v[0];
    n.step_d = v[2];
    n.count = count > 0 ? static_cast<size_t>(count) : 0;
    return n;
}

}  // namespace

Range::Range(const Output<Node>& start, const Output<Node>& stop, const Output<Node>& step,
             const element::Type& output_type)
    : Op({start, stop, step}),
      m_output_type(output_type) {
    constructor_validate_and_infer_types();
}

Range::~Range() = default;

void Range::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, is_numeric(m_output_type), "output_type must be a numeric type; it is ",
                          m_output_type, ".");
    const char* names[] = {"start", "stop", "step"};
    for (size_t i = 0; i < 3; ++i) {
        const element::Type& type = get_input_element_type(i);
        NODE_VALIDATION_CHECK(this, type.is_dynamic() || is_numeric(type), "'", names[i],
                              "' must have a numeric element type; it has ", type, ".");
        // Compatibility with the empty shape accepts rank 0 or a dynamic shape, and nothing else.
        NODE_VALIDATION_CHECK(this, get_input_partial_shape(i).compatible(PartialShape{}), "'", names[i],
                              "' must be a scalar; its shape is ", get_input_partial_shape(i), ".");
    }
    // The output is 1-D; its length stays dynamic unless all three inputs fold to constants.
    Dimension length = Dimension::dynamic();
    std::shared_ptr<v0::Constant> constants[3];
    for (size_t i = 0; i < 3; ++i)
        constants[i] = qx::util::get_constant_from_source(input_value(i));
    if (constants[0] && constants[1] && constants[2]) {
        const Scalar scalars[3] = {{constants[0]->get_data_ptr(), constants[0]->get_element_type()},
                                   {constants[1]->get_data_ptr(), constants[1]->get_element_type()},
                                   {constants[2]->get_data_ptr(), constants[2]->get_element_type()}};
        // With constant inputs, a zero step or an oversized range fails here, while the graph is
        // being built.
        length = Dimension(static_cast<int64_t>(range_numbers(this, m_output_type, scalars).count));
    }
    set_output_type(0, m_output_type, PartialShape{length});
}

bool Range::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("output_type", m_output_type);
    return true;
}

std::shared_ptr<Node> Range::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Range>(inputs.at(0), inputs.at(1), inputs.at(2), m_output_type);
}

bool Range::has_evaluate() const {
    return is_numeric(m_output_type);
}

bool Range::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (!has_evaluate())
        return false;
    const Scalar scalars[3] = {{inputs.at(0).data(), inputs[0].get_element_type()},
                               {inputs.at(1).data(), inputs[1].get_element_type()},
                               {inputs.at(2).data(), inputs[2].get_element_type()}};
    // Runtime inputs go through the same helper as shape inference, so both agree on the element
    // count for the same values.
    const Numbers n = range_numbers(this, m_output_type, scalars);
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], m_output_type, Shape{n.count});
    if (n.integral) {
        std::vector<int64_t> values(n.count);
        for (size_t i = 0; i < n.count; ++i)
            values[i] = n.start_i + static_cast<int64_t>(i) * n.step_i;
        // Values built in int64 (or double below) are converted to the output type in one call
        // over all n.count elements.
        element::convert_elements(values.data(), element::i64, out.data(), m_output_type, n.count);
    } else {
        std::vector<double> values(n.count);
        for (size_t i = 0; i < n.count; ++i)
            values[i] = n.start_d + static_cast<double>(i) * n.step_d;
        element::convert_elements(values.data(), element::f64, out.data(), m_output_type, n.count);
    }
    return true;
}

}  // namespace qx::op::v4

QX_REGISTER_OPERATION(qx::op::v4::Range, 4);
