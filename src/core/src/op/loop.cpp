/*
 * Implements the v5 Loop node on top of SubGraphOp. Input 0 is a scalar integer trip count and
 * input 1 is a scalar boolean condition for the first iteration. A boolean body result decides
 * whether another iteration runs, and an optional body parameter receives the iteration number.
 * Validation checks these ports, works out the iteration count wherever constants fix it, and
 * passes that count to validate_body_and_outputs to infer output shapes. Evaluation reads the two
 * scalars and hands the schedule to SubGraphOp::iterate, with a callback that reads the body
 * condition after each iteration.
 */
#include "quorvix/op/loop.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/node_validation.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::op::v5 {

namespace {

// Accepts the shapes [] and [1], and any partial shape that is still compatible with one of them.
bool is_scalar_like(const PartialShape& shape) {
    return shape.compatible(PartialShape{}) || shape.compatible(PartialShape{1});
}

// The value of a one-element integer or boolean tensor.
int64_t scalar_value(const Tensor& tensor, const char* what, const Node& node) {
    // The switch below reads only the first element, so a tensor of any other size throws here
    // instead.
    QX_ASSERT(tensor.get_size() == 1, "The ", what, " of Loop '", node.get_friendly_name(),
              "' must hold one value; it holds ", tensor.get_size());
    switch (tensor.get_element_type()) {
    // boolean and u8 are both read as one unsigned byte, so a boolean gives 0 or 1.
    case element::Type_t::boolean:
    case element::Type_t::u8:
        return *static_cast<const uint8_t*>(tensor.data());
    case element::Type_t::i8:
        return *static_cast<const int8_t*>(tensor.data());
    case element::Type_t::i32:
        return *static_cast<const int32_t*>(tensor.data());
    case element::Type_t::u32:
        return *static_cast<const uint32_t*>(tensor.data());
    case element::Type_t::i64:
        return *static_cast<const int64_t*>(tensor.data());
    case element::Type_t::u64:
        // The conversion is modular, so a u64 above INT64_MAX comes out negative, and
        // evaluate_with then treats that as having no trip bound.
        return static_cast<int64_t>(*static_cast<const uint64_t*>(tensor.data()));
    default:
        QX_THROW("The ", what, " of Loop '", node.get_friendly_name(), "' has the unsupported type ",
                 tensor.get_element_type());
    }
}

// A constant's single value, or -2 when `value` is not a constant.
int64_t constant_scalar(const Output<Node>& value) {
    // This returns the marker -2 for a non-constant or multi-element value.
    // validate_and_infer_types tells this marker apart from other negative trip counts, which mean
    // no bound.
    const auto constant = qx::util::get_constant_from_source(value);
    if (!constant || shape_size(constant->get_shape()) != 1)
        return -2;
    // The constant's value is cast to int64, so a boolean condition reads as 0 or 1.
    return constant->cast_vector<int64_t>(1).at(0);
}

}  // namespace

Loop::Loop(const Output<Node>& trip_count, const Output<Node>& execution_condition)
    : SubGraphOp({trip_count, execution_condition}) {
    constructor_validate_and_infer_types();
}

Loop::~Loop() = default;

Output<Node> Loop::get_concatenated_slices(const Output<Node>& value,
                                           int64_t start,
                                           int64_t stride,
                                           int64_t part_size,
                                           int64_t end,
                                           int64_t axis) {
    // Only forward, whole-iteration concatenation is accepted. The base class then records a
    // ConcatOutputDescription with these same values.
    QX_ASSERT(start == 0 && stride == 1 && part_size == 1 && end == -1, "Loop '", get_friendly_name(),
              "' concatenates whole iterations only: start 0, stride 1, part size 1 and end -1");
    return SubGraphOp::get_concatenated_slices(value, start, stride, part_size, end, axis);
}

void Loop::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() >= 2, "Loop needs a trip count and an execution condition");
    const element::Type& trip_type = get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, trip_type.is_dynamic() || trip_type.is_integral_number(),
                          "The trip count must be an integer; it is ", trip_type);
    NODE_VALIDATION_CHECK(this, is_scalar_like(get_input_partial_shape(0)),
                          "The trip count must be a scalar; its shape is ", get_input_partial_shape(0));
    NODE_VALIDATION_CHECK(this, get_input_element_type(1).compatible(element::boolean),
                          "The execution condition must be boolean; it is ", get_input_element_type(1));
    NODE_VALIDATION_CHECK(this, is_scalar_like(get_input_partial_shape(1)),
                          "The execution condition must be a scalar; its shape is ", get_input_partial_shape(1));
    // Until a body is set, only the two scalar inputs are checked.
    if (!m_bodies[0])
        return;
    const Model& body = *m_bodies[0];
    const auto& ports = m_special_body_ports;
    // The condition index must lie in [0, results), so a negative index fails here.
    NODE_VALIDATION_CHECK(this, ports.body_condition_output_idx >= 0 &&
                                    static_cast<size_t>(ports.body_condition_output_idx) < body.get_results().size(),
                          "The body condition output index ", ports.body_condition_output_idx,
                          " names no result of the body, which has ", body.get_results().size());
    // -1 means the body has no iteration-number parameter. Any other value must name an existing
    // parameter.
    NODE_VALIDATION_CHECK(this, ports.current_iteration_input_idx >= -1 &&
                                    ports.current_iteration_input_idx <
                                        static_cast<int64_t>(body.get_parameters().size()),
                          "The current iteration input index ", ports.current_iteration_input_idx,
                          " names no parameter of the body, which has ", body.get_parameters().size());
    if (ports.current_iteration_input_idx >= 0) {
        const auto& counter = body.get_parameters()[ports.current_iteration_input_idx];
        const element::Type& type = counter->get_element_type();
        NODE_VALIDATION_CHECK(this, type.is_dynamic() || type == element::i32 || type == element::i64,
                              "The current iteration input must be i32 or i64; it is ", type);
        NODE_VALIDATION_CHECK(this, is_scalar_like(counter->get_partial_shape()),
                              "The current iteration input must be a scalar; its shape is ",
                              counter->get_partial_shape());
    }
    check_descriptions(0);

    // The count is known when the trip count is a constant and no condition can end it early.
    const auto& condition_result = body.get_results()[ports.body_condition_output_idx];
    // Each of these three values is -2 when its source is not a constant. `again` is what the body
    // computes for its condition.
    const int64_t trip = constant_scalar(input_value(0));
    const int64_t first = constant_scalar(input_value(1));
    const int64_t again = constant_scalar(condition_result->input_value(0));
    // Only a constant true first condition together with a constant true body condition rules out
    // an early stop.
    const bool unconditional = first == 1 && again == 1;
    // unlimited means the trip count is a known negative constant, which sets no bound. The
    // unknown marker -2 does not count as unlimited.
    const bool unlimited = trip < 0 && trip != -2;
    int64_t iterations = -1;
    // Examples: a constant first condition of 0 gives 0 whatever else holds. Trip 5 with both
    // conditions constant 1 gives 5. Trip 5 with a non-constant body condition stays -1 (unknown).
    if (first == 0)
        iterations = 0;
    else if (trip >= 0 && unconditional)
        iterations = trip;
    // Sliced inputs end the loop too.
    const int64_t sliced = sliced_iterations();
    // Slices cap a known count, so trip 10 with an input sliced into 4 parts gives 4. With no
    // known count, the slices decide only when nothing else can stop the loop: both conditions
    // constant true and a negative constant trip count. Otherwise the count stays -1.
    if (sliced >= 0 && iterations >= 0)
        iterations = std::min(iterations, sliced);
    else if (sliced >= 0 && unconditional && unlimited)
        iterations = sliced;
    // A count of 0 or more gives concatenated outputs a static length along their axis; -1 leaves
    // that length dynamic.
    validate_body_and_outputs(iterations);
    // The condition type is read only after validate_body_and_outputs has fed the body parameters
    // and re-inferred the body, so it reflects the current input types.
    const element::Type& condition_type = condition_result->get_input_element_type(0);
    NODE_VALIDATION_CHECK(this, condition_type.compatible(element::boolean),
                          "The body condition output must be boolean; it is ", condition_type);
}

// Only body 0 and its descriptions are visited, because a SubGraphOp holds one body.
bool Loop::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("body", m_bodies[0]);
    visitor.on_attribute("input_descriptions", m_input_descriptions[0]);
    visitor.on_attribute("output_descriptions", m_output_descriptions[0]);
    visitor.on_attribute("special_body_ports", m_special_body_ports);
    return true;
}

std::shared_ptr<Node> Loop::clone_with_new_inputs(const OutputVector& inputs) const {
    // copy_bodies_into clones the body, copies every description and copies the output count. It
    // does not touch m_special_body_ports, so the ports are copied here. Validation runs last,
    // once body, descriptions and ports are all in place.
    auto copy = std::make_shared<Loop>();
    copy->set_arguments(inputs);
    copy_bodies_into(*copy);
    copy->m_special_body_ports = m_special_body_ports;
    copy->validate_and_infer_types();
    return copy;
}

// The iteration-number parameter has no input description, yet iterate feeds it a counter. It is
// therefore marked as fed here so that check_parameters_fed accepts it.
std::vector<bool> Loop::fed_parameters(size_t index) const {
    std::vector<bool> fed = SubGraphOp::fed_parameters(index);
    const int64_t current = m_special_body_ports.current_iteration_input_idx;
    if (current >= 0 && static_cast<size_t>(current) < fed.size())
        fed[current] = true;
    return fed;
}

void Loop::evaluate_with(TensorVector& outputs, const TensorVector& inputs, const BodyRunner& run) const {
    QX_ASSERT(m_bodies[0], "Loop '", get_friendly_name(), "' has no body");
    // A negative trip count is passed to iterate as -1, meaning no bound. A false first condition
    // passes 0, so the body never runs and the outputs fall back to initial values or empty
    // concatenations.
    const int64_t trip = scalar_value(inputs.at(0), "trip count", *this);
    const bool first = scalar_value(inputs.at(1), "execution condition", *this) != 0;
    const auto condition = static_cast<size_t>(m_special_body_ports.body_condition_output_idx);
    const int64_t current = m_special_body_ports.current_iteration_input_idx;
    outputs.resize(get_output_size());
    iterate(outputs, inputs, run, first ? (trip < 0 ? -1 : trip) : 0,
            current < 0 ? SIZE_MAX : static_cast<size_t>(current),
            [&](int64_t, const TensorVector& body_outputs) {
                // iterate calls this after storing the iteration's outputs and before clearing the
                // results it took, so the condition tensor is still in place. Returning false ends
                // the loop.
                return scalar_value(body_outputs.at(condition), "body condition", *this) != 0;
            });
}

}  // namespace qx::op::v5

// Registers Loop with the number 5.
QX_REGISTER_OPERATION(qx::op::v5::Loop, 5);
