/*
 * Holds a then body and an else body as subgraphs and runs one of them, chosen by the boolean
 * scalar at input 0. The node is built in steps: set the bodies first, then call set_input to
 * connect an outer value to body parameters, then set_output to pair a result of each body with a
 * new outer output. Validation checks and feeds each body, revalidates it, and merges each
 * output's type and shape across the bodies, or takes only the chosen body's when the condition is
 * constant. Evaluation runs the chosen body through a caller-supplied runner and copies its
 * results out.
 */
#include "quorvix/op/if.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/node_validation.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::op::v8 {

// The default constructor makes the two empty body slots without a condition input; clone fills in
// the inputs and bodies afterwards.
If::If() : MultiSubGraphOp(2) {}

If::If(const Output<Node>& execution_condition) : MultiSubGraphOp({execution_condition}, 2) {
    constructor_validate_and_infer_types();
}

If::~If() = default;

void If::set_input(const Output<Node>& value,
                   const std::shared_ptr<v0::Parameter>& then_parameter,
                   const std::shared_ptr<v0::Parameter>& else_parameter) {
    // Either parameter may be null, so an outer value can feed just one body.
    const std::shared_ptr<v0::Parameter> parameters[] = {then_parameter, else_parameter};
    std::vector<size_t> indices(2);
    for (size_t body = 0; body < 2; ++body)
        if (parameters[body]) {
            QX_ASSERT(m_bodies[body], "Set the ", body ? "else" : "then", " body of If '", get_friendly_name(),
                      "' before connecting its parameters");
            indices[body] = util::body_parameter_index(*m_bodies[body], parameters[body]);
        }
    // The value becomes the next outer input, and both bodies' descriptions point at that same
    // index.
    const size_t input = get_input_size();
    set_argument(input, value);
    for (size_t body = 0; body < 2; ++body)
        if (parameters[body])
            m_input_descriptions[body].push_back(std::make_shared<InvariantInputDescription>(input, indices[body]));
}

Output<Node> If::set_output(const std::shared_ptr<v0::Result>& then_result,
                            const std::shared_ptr<v0::Result>& else_result) {
    const std::shared_ptr<v0::Result> results[] = {then_result, else_result};
    std::vector<size_t> indices(2);
    for (size_t body = 0; body < 2; ++body) {
        // Every outer output pairs a result from each body, so both results and both bodies must
        // exist.
        QX_ASSERT(results[body], "If '", get_friendly_name(), "' needs a result of each body for an output");
        QX_ASSERT(m_bodies[body], "Set the ", body ? "else" : "then", " body of If '", get_friendly_name(),
                  "' before its outputs");
        // A negative index means the result does not belong to that body.
        const int64_t index = m_bodies[body]->get_result_index(results[body]->output(0));
        QX_ASSERT(index >= 0, "The result '", results[body]->get_friendly_name(), "' is not a result of the ",
                  body ? "else" : "then", " body");
        indices[body] = static_cast<size_t>(index);
    }
    const size_t output = get_output_size();
    // The new output goes at the end, and validation runs at once so its type and shape are set
    // before it is returned.
    set_output_size(output + 1);
    for (size_t body = 0; body < 2; ++body)
        m_output_descriptions[body].push_back(std::make_shared<BodyOutputDescription>(indices[body], output));
    validate_and_infer_types();
    return this->output(output);
}

void If::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() >= 1, "If needs an execution condition");
    const PartialShape& condition_shape = get_input_partial_shape(0);
    NODE_VALIDATION_CHECK(this, get_input_element_type(0).compatible(element::boolean),
                          "The execution condition must be boolean; it is ", get_input_element_type(0));
    NODE_VALIDATION_CHECK(this, condition_shape.compatible(PartialShape{}) || condition_shape.compatible(PartialShape{1}),
                          "The execution condition must be a scalar; its shape is ", condition_shape);
    // The condition, when a constant decides it.
    int chosen = -1;
    // With a constant condition, only the chosen body's results decide the output types, so the
    // other body may disagree.
    if (const auto constant = qx::util::get_constant_from_source(input_value(0)))
        chosen = constant->cast_vector<char>(1).at(0) ? THEN_BODY_INDEX : ELSE_BODY_INDEX;

    for (size_t body = 0; body < 2; ++body) {
        if (!m_bodies[body])
            continue;
        // Each present body is checked, fed and then revalidated, in that order.
        check_descriptions(body);
        feed_body(body);
        m_bodies[body]->validate_nodes_and_infer_types();
    }
    // Outputs that the descriptions name but the node lacks are added.
    if (get_output_size() < described_output_count())
        set_output_size(described_output_count());
    for (size_t output = 0; output < get_output_size(); ++output) {
        bool found = false;
        element::Type type;
        PartialShape shape;
        for (size_t body = 0; body < 2; ++body) {
            if (!m_bodies[body] || (chosen >= 0 && static_cast<int>(body) != chosen))
                continue;
            for (const auto& description : m_output_descriptions[body]) {
                if (description->m_output_index != output)
                    continue;
                const auto& result = m_bodies[body]->get_results()[description->m_body_value_index];
                const element::Type& body_type = result->get_input_element_type(0);
                const PartialShape& body_shape = result->get_input_partial_shape(0);
                // Types must be compatible across the bodies; a dynamic type from one body is
                // replaced by the other body's type.
                NODE_VALIDATION_CHECK(this, !found || type.compatible(body_type), "Output ", output,
                                      " is ", type, " in one body and ", body_type, " in the other");
                type = !found || type.is_dynamic() ? body_type : type;
                // The shapes of the two bodies are combined by util::common_shape.
                shape = found ? util::common_shape(shape, body_shape) : body_shape;
                found = true;
            }
        }
        // An output named by no considered body keeps its earlier type.
        if (found)
            set_output_type(output, type, shape);
    }
}

bool If::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("then_body", m_bodies[THEN_BODY_INDEX]);
    visitor.on_attribute("else_body", m_bodies[ELSE_BODY_INDEX]);
    visitor.on_attribute("then_inputs", m_input_descriptions[THEN_BODY_INDEX]);
    visitor.on_attribute("else_inputs", m_input_descriptions[ELSE_BODY_INDEX]);
    visitor.on_attribute("then_outputs", m_output_descriptions[THEN_BODY_INDEX]);
    visitor.on_attribute("else_outputs", m_output_descriptions[ELSE_BODY_INDEX]);
    return true;
}

std::shared_ptr<Node> If::clone_with_new_inputs(const OutputVector& inputs) const {
    // The copy gets its inputs first, then the bodies, then validation, since validation needs
    // both.
    auto copy = std::make_shared<If>();
    copy->set_arguments(inputs);
    copy_bodies_into(*copy);
    copy->validate_and_infer_types();
    return copy;
}

void If::evaluate_with(TensorVector& outputs, const TensorVector& inputs, const BodyRunner& run) const {
    const Tensor& condition = inputs.at(0);
    QX_ASSERT(condition.get_size() == 1, "The execution condition of If '", get_friendly_name(),
              "' must hold one value; it holds ", condition.get_size());
    // The condition's first byte decides: any nonzero byte selects the then body.
    const size_t body = *static_cast<const char*>(condition.data()) ? THEN_BODY_INDEX : ELSE_BODY_INDEX;
    QX_ASSERT(m_bodies[body], "If '", get_friendly_name(), "' has no ", body ? "else" : "then", " body");
    // Body inputs are placed by parameter index. A parameter that no description fills stays empty
    // and is refused below.
    TensorVector body_inputs(m_bodies[body]->get_parameters().size());
    for (const auto& description : m_input_descriptions[body])
        body_inputs.at(description->m_body_parameter_index) = inputs.at(description->m_input_index);
    for (size_t p = 0; p < body_inputs.size(); ++p)
        QX_ASSERT(body_inputs[p], "If '", get_friendly_name(), "': parameter ", p, " of the ", body ? "else" : "then",
                  " body is fed by no input");
    TensorVector body_outputs(m_bodies[body]->get_results().size());
    // The caller's runner executes the chosen body.
    run(body, body_inputs, body_outputs);
    outputs.resize(get_output_size());
    std::vector<bool> written(get_output_size(), false);
    for (const auto& description : m_output_descriptions[body]) {
        const Tensor& value = body_outputs.at(description->m_body_value_index);
        Tensor& out = outputs.at(description->m_output_index);
        // Each output takes the body value's type and shape at run time before the copy.
        qx::prepare_output(out, value.get_element_type(), value.get_shape());
        value.copy_to(out);
        written[description->m_output_index] = true;
    }
    // Every outer output must have been written by the chosen body.
    for (size_t output = 0; output < written.size(); ++output)
        QX_ASSERT(written[output], "If '", get_friendly_name(), "': the ", body ? "else" : "then",
                  " body gives no value for output ", output);
}

}  // namespace qx::op::v8

QX_REGISTER_OPERATION(qx::op::v8::If, 8);
