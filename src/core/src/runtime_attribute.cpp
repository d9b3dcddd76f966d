/*
 * Gives the default behaviour for runtime attributes: copyable whatever the node, not
 * deterministic, empty results from init, merge and to_string, and false from visit_attributes.
 */
#include "quorvix/core/runtime_attribute.hpp"

namespace qx {

RuntimeAttribute::~RuntimeAttribute() = default;

bool RuntimeAttribute::is_copyable(const std::shared_ptr<Node>&) const { return is_copyable(); }
bool RuntimeAttribute::is_copyable() const { return true; }
bool RuntimeAttribute::is_deterministic() const { return false; }
Any RuntimeAttribute::init(const std::shared_ptr<Node>&) const { return {}; }
Any RuntimeAttribute::merge(const OutputVector&) const { return {}; }
Any RuntimeAttribute::merge(const NodeVector&) const { return {}; }
std::string RuntimeAttribute::to_string() const { return {}; }
bool RuntimeAttribute::visit_attributes(AttributeVisitor&) { return false; }

}  // namespace qx
