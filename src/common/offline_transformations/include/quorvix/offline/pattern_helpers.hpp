#pragma once
// Small tools that the weight-compression and pruning passes share: typed pattern nodes with an
// optional attribute match, the single consumer of a node, and node makers that record each node
// they make in the caller's list.

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "quorvix/base/any.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/pass/pattern/op/wrap_type.hpp"
#include "quorvix/pass/pattern/predicates.hpp"

namespace qx::pass {

// A pattern node matching a node of one of the types Ts (in the order named) over `inputs`,
// accepted by `predicate` and, when `attributes` is not empty, whose attributes have those values
// (the attribute test is applied first).
template <class... Ts>
std::shared_ptr<Node> make_wrap_type_pattern(const pattern::PatternOps& inputs = {},
                                             const pattern::op::Predicate& predicate = pattern::op::Predicate(),
                                             const std::unordered_map<std::string, Any>& attributes = {}) {
    if (attributes.empty())
        return pattern::op::wrap_type<Ts...>(inputs, predicate);
    return pattern::op::wrap_type<Ts...>(inputs, pattern::attrs_match(attributes) && predicate);
}

// The one node reading output 0 of `node`, when it is a T; empty for no consumer, several
// consumers (even all of them T) or a consumer of another type.
template <class T>
std::shared_ptr<T> single_consumer_of(const std::shared_ptr<Node>& node) {
    const auto consumers = node->output(0).get_target_inputs();
    if (consumers.size() != 1)
        return nullptr;
    return as_type_ptr<T>(consumers.begin()->get_node()->shared_from_this());
}

// std::make_shared<T>(args...), with the new node appended to `made`.
template <class T, class... Args>
std::shared_ptr<T> make_and_record(NodeVector& made, Args&&... args) {
    auto node = std::make_shared<T>(std::forward<Args>(args)...);
    made.push_back(node);
    return node;
}

}  // namespace qx::pass
