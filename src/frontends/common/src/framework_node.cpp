/*
 * An operation node that keeps a source-framework operation unconverted. It stores op type,
 * domain, attributes and an output count, and gives every output a dynamic element type and shape.
 * Clones carry all of these and the friendly name.
 */
#include "quorvix/frontend/framework_node.hpp"

#include "quorvix/core/attribute_visitor.hpp"

namespace qx::frontend {

FrameworkNode::FrameworkNode(const OutputVector& inputs, size_t output_size, std::string op_type, std::string domain)
    : Op(inputs),
      m_op_type(std::move(op_type)),
      m_domain(std::move(domain)),
      m_output_size(output_size) {
    constructor_validate_and_infer_types();
}

FrameworkNode::~FrameworkNode() = default;

void FrameworkNode::validate_and_infer_types() {
    // Resizes the outputs to m_output_size only when the count differs, then makes each one
    // dynamic.
    if (get_output_size() != m_output_size)
        set_output_size(m_output_size);
    for (size_t i = 0; i < m_output_size; ++i)
        set_output_type(i, element::dynamic, PartialShape::dynamic());
}

bool FrameworkNode::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("op_type", m_op_type);
    visitor.on_attribute("domain", m_domain);
    // Each stored attribute is visited under its own name, after op_type and domain.
    for (auto& [name, value] : m_attrs)
        visitor.on_attribute(name, value);
    return true;
}

void FrameworkNode::copy_into(FrameworkNode& clone) const {
    clone.m_op_type = m_op_type;
    clone.m_domain = m_domain;
    clone.m_attrs = m_attrs;
    clone.m_output_size = m_output_size;
    clone.set_friendly_name(get_friendly_name());
}

std::shared_ptr<Node> FrameworkNode::clone_with_new_inputs(const OutputVector& inputs) const {
    // The constructor receives op type and domain; copy_into then adds the attributes and the
    // friendly name.
    auto clone = std::make_shared<FrameworkNode>(inputs, m_output_size, m_op_type, m_domain);
    copy_into(*clone);
    return clone;
}

}  // namespace qx::frontend
