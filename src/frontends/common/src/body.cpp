/*
 * Lets a nested body use values from the graph around it. outer_value maps each outer output to
 * one inner value: a constant is cloned into the body, and anything else gets a new Parameter that
 * is recorded together with its outer value. make_body puts those Parameters after the body's own
 * Parameters, so set_outer_inputs can pair Parameter i with outer value i. BodyDepth counts
 * nesting levels and fails past a fixed limit.
 */
#include "quorvix/frontend/body.hpp"

#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::frontend {

Output<Node> BodyScope::outer_value(const Output<Node>& value, const std::string& name) {
    // Asking again for the same outer value returns the inner value made the first time, so each
    // outer value gets at most one Parameter.
    if (const auto found = m_stand_ins.find(value); found != m_stand_ins.end())
        return found->second;
    Output<Node> stand_in;
    // A constant is copied into the body rather than passed in, so it adds nothing to m_parameters
    // or m_values.
    if (const auto constant = as_type_ptr<op::v0::Constant>(value.get_node_shared_ptr())) {
        stand_in = constant->clone_with_new_inputs({})->output(0);
    } else {
        auto parameter = std::make_shared<op::v0::Parameter>(value.get_element_type(), value.get_partial_shape());
        if (!name.empty())
            parameter->set_friendly_name(name);
        // m_parameters and m_values grow together; entry i of one belongs to entry i of the other.
        m_parameters.push_back(parameter);
        m_values.push_back(value);
        stand_in = parameter->output(0);
    }
    return m_stand_ins[value] = stand_in;
}

Body BodyScope::make_body(ParameterVector parameters, const ResultVector& results, const std::string& name) const {
    // The body's own parameters come first and the outer ones after; the SubGraphOp overload of
    // set_outer_inputs depends on this order.
    parameters.insert(parameters.end(), m_parameters.begin(), m_parameters.end());
    return {std::make_shared<Model>(results, parameters, name), m_values};
}

BodyDepth::BodyDepth(size_t& depth, const std::string& body) : m_depth(depth) {
    // The check runs before the increment, so depths 0 to max_body_depth - 1 are accepted.
    FRONT_END_GENERAL_CHECK(m_depth < max_body_depth, "The body ", body, " nests deeper than ", max_body_depth,
                            " levels: the graph description has no end (does a body hold itself?)");
    ++m_depth;
}

void set_outer_inputs(op::util::SubGraphOp& node, const Body& body, size_t own_inputs) {
    const auto& parameters = body.model->get_parameters();
    for (size_t i = 0; i < body.outer.size(); ++i)
        node.set_invariant_input(parameters.at(own_inputs + i), body.outer[i]);
}

void set_outer_inputs(op::v8::If& node, const Body& then_body, const Body& else_body) {
    // Outer values are paired with Parameters from index 0, so this overload expects bodies made
    // with no own parameters.
    for (size_t i = 0; i < then_body.outer.size(); ++i)
        node.set_input(then_body.outer[i], then_body.model->get_parameters().at(i), nullptr);
    for (size_t i = 0; i < else_body.outer.size(); ++i)
        node.set_input(else_body.outer[i], nullptr, else_body.model->get_parameters().at(i));
}

}  // namespace qx::frontend
