/*
 * Gives the base node context. Input queries throw NotImplementedFailure, a constant-input query
 * returns an empty Any, and adapt_value returns its data unchanged. constant_values_of folds a
 * value to a constant when it can. It returns the contents as double, bool or int64: one value for
 * a scalar, a vector otherwise, and an empty Any when no constant is found.
 */
#include "quorvix/frontend/node_context.hpp"

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::frontend {

NodeContext::~NodeContext() = default;

size_t NodeContext::get_input_size() const { FRONT_END_NOT_IMPLEMENTED(get_input_size); }
size_t NodeContext::get_input_size(const std::string&) const { FRONT_END_NOT_IMPLEMENTED(get_input_size); }
Output<Node> NodeContext::get_input(int) const { FRONT_END_NOT_IMPLEMENTED(get_input); }
Output<Node> NodeContext::get_input(const std::string&) const { FRONT_END_NOT_IMPLEMENTED(get_input); }
Output<Node> NodeContext::get_input(const std::string&, int) const { FRONT_END_NOT_IMPLEMENTED(get_input); }
Any NodeContext::get_values_from_const_input(int) const { return {}; }
Any NodeContext::adapt_value(const Any& data, const std::type_info&) const { return data; }

Any constant_values_of(const Output<Node>& value) {
    const auto constant = util::get_constant_from_source(value);
    if (!constant)
        return {};
    const auto& type = constant->get_element_type();
    const bool scalar = constant->get_shape().empty();
    // Real element types are read as double, and boolean as bool; every other type, signed or
    // unsigned, is read as int64.
    if (type.is_real()) {
        const auto values = constant->cast_vector<double>();
        return scalar ? Any(values[0]) : Any(values);
    }
    if (type == element::boolean) {
        const auto values = constant->cast_vector<bool>();
        // Element 0 of a std::vector<bool> is a proxy, so it is cast to store a plain bool in the
        // Any.
        return scalar ? Any(static_cast<bool>(values[0])) : Any(values);
    }
    const auto values = constant->cast_vector<int64_t>();
    return scalar ? Any(values[0]) : Any(values);
}

}  // namespace qx::frontend
