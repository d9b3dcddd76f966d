#include "quorvix/frontend/node_context.hpp"

namespace qx::frontend {

NodeContext::~NodeContext() = default;

size_t NodeContext::get_input_size() const { FRONT_END_NOT_IMPLEMENTED(get_input_size); }
size_t NodeContext::get_input_size(const std::string&) const { FRONT_END_NOT_IMPLEMENTED(get_input_size); }
Output<Node> NodeContext::get_input(int) const { FRONT_END_NOT_IMPLEMENTED(get_input); }
Output<Node> NodeContext::get_input(const std::string&) const { FRONT_END_NOT_IMPLEMENTED(get_input); }
Output<Node> NodeContext::get_input(const std::string&, int) const { FRONT_END_NOT_IMPLEMENTED(get_input); }
Any NodeContext::get_values_from_const_input(int) const { return {}; }
Any NodeContext::adapt_value(const Any& data, const std::type_info&) const { return data; }

}  // namespace qx::frontend
