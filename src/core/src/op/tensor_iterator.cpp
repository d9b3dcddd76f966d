/*
 * Wraps one body graph that the SubGraphOp machinery runs over and over. Validation checks the
 * port descriptions and types the outputs from the iteration count that the sliced inputs imply.
 * The attributes expose the body and both description lists. Evaluation hands the work to iterate
 * with a condition callback that never stops the loop, so only the sliced inputs bound it.
 */
#include "quorvix/op/tensor_iterator.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/node_validation.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::op::v0 {

TensorIterator::TensorIterator(const OutputVector& values) : SubGraphOp(values) {}

TensorIterator::~TensorIterator() = default;

void TensorIterator::validate_and_infer_types() {
    // With no body there is nothing to check, so the node stays untyped until a body is set.
    if (!m_bodies[0])
        return;
    check_descriptions(0);
    validate_body_and_outputs(sliced_iterations());
}

bool TensorIterator::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("body", m_bodies[0]);
    visitor.on_attribute("input_descriptions", m_input_descriptions[0]);
    visitor.on_attribute("output_descriptions", m_output_descriptions[0]);
    return true;
}

std::shared_ptr<Node> TensorIterator::clone_with_new_inputs(const OutputVector& inputs) const {
    auto copy = std::make_shared<TensorIterator>(inputs);
    copy_bodies_into(*copy);
    copy->validate_and_infer_types();
    return copy;
}

void TensorIterator::evaluate_with(TensorVector& outputs, const TensorVector& inputs, const BodyRunner& run) const {
    QX_ASSERT(m_bodies[0], "TensorIterator '", get_friendly_name(), "' has no body");
    // At least one input must be sliced, since nothing else here fixes how many iterations run.
    const bool sliced = std::any_of(m_input_descriptions[0].begin(), m_input_descriptions[0].end(),
                                    [](const auto& description) {
                                        return dynamic_cast<const SliceInputDescription*>(description.get());
                                    });
    QX_ASSERT(sliced, "TensorIterator '", get_friendly_name(), "' has no sliced input to count its iterations");
    outputs.resize(get_output_size());
    // The callback returns true for every iteration and ignores its arguments.
    iterate(outputs, inputs, run, -1, SIZE_MAX, [](int64_t, const TensorVector&) { return true; });
}

}  // namespace qx::op::v0

QX_REGISTER_OPERATION(qx::op::v0::TensorIterator, 1);
