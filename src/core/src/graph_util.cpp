/*
 * Graph-editing helpers that redirect node outputs to new producers, merge runtime info between
 * nodes and order a graph so that producers come before consumers. The output-order form of
 * replace_node builds a list of replacement outputs and hands it to the OutputVector form, which
 * checks counts and redirects each target output in turn. replace_output_update_name also carries
 * the friendly name over when the replaced output feeds a Result. topological_sort walks inputs
 * depth-first from the given roots with an explicit stack and asserts on cycles.
 */
#include "quorvix/core/graph_util.hpp"

#include <unordered_map>

#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"

namespace qx {

void replace_node(const std::shared_ptr<Node>& target,
                  const std::shared_ptr<Node>& replacement,
                  const std::vector<int64_t>& output_order) {
    QX_ASSERT(target && replacement, "replace_node needs a target and a replacement node.");
    QX_ASSERT(!is_type<op::v0::Result>(target), "Result nodes cannot be replaced.");
    // An empty order means same positions: target output i takes replacement output i, so both
    // nodes must have the same number of outputs.
    const size_t count = output_order.empty() ? replacement->get_output_size() : output_order.size();
    QX_ASSERT(target->get_output_size() == count, "Target output count (", target->get_output_size(),
              ") differs from the replacement's (", count, ").");
    OutputVector values;
    for (size_t i = 0; i < count; ++i) {
        // With order {1, 0}, target output 0 goes to replacement output 1 and target output 1 to
        // output 0; an index may repeat.
        const int64_t index = output_order.empty() ? static_cast<int64_t>(i) : output_order[i];
        QX_ASSERT(index >= 0 && static_cast<size_t>(index) < replacement->get_output_size(),
                  "Output order entry ", index, " names no output of ", replacement->get_friendly_name(), ".");
        values.push_back(replacement->output(static_cast<size_t>(index)));
    }
    // Every index is checked before this call, so a bad order leaves the graph unchanged.
    replace_node(target, values);
}

void copy_runtime_info(const NodeVector& from, const NodeVector& to) {
    for (const auto& target : to) {
        QX_ASSERT(target, "copy_runtime_info needs target nodes.");
        for (const auto& source : from) {
            QX_ASSERT(source, "copy_runtime_info needs source nodes.");
            // A node listed both as source and target does not copy onto itself but still receives
            // the other sources' info.
            if (source == target)
                continue;
            // Sources are applied in order, so when two sources share a key the later one wins;
            // keys only the target has are kept.
            for (const auto& [key, value] : source->get_rt_info())
                target->get_rt_info()[key] = value;
        }
    }
}

// The single-node overloads wrap their node in a one-element vector and share the loop above.
void copy_runtime_info(const std::shared_ptr<Node>& from, const std::shared_ptr<Node>& to) {
    copy_runtime_info(NodeVector{from}, NodeVector{to});
}

void copy_runtime_info(const std::shared_ptr<Node>& from, const NodeVector& to) {
    copy_runtime_info(NodeVector{from}, to);
}

void copy_runtime_info(const NodeVector& from, const std::shared_ptr<Node>& to) {
    copy_runtime_info(from, NodeVector{to});
}

void replace_node(const std::shared_ptr<Node>& target, const std::shared_ptr<Node>& replacement) {
    replace_node(target, replacement, {});
}

void replace_node(const std::shared_ptr<Node>& target, const OutputVector& replacement_values) {
    QX_ASSERT(target, "replace_node needs a target node.");
    QX_ASSERT(!is_type<op::v0::Result>(target), "Result nodes cannot be replaced.");
    QX_ASSERT(target->get_output_size() == replacement_values.size(), "Target output count (",
              target->get_output_size(), ") differs from the number of replacement values (",
              replacement_values.size(), ").");
    // All values are checked before the first redirect, so a null value leaves the graph
    // unchanged.
    for (const Output<Node>& value : replacement_values)
        QX_ASSERT(value.get_node(), "replace_node was given an empty replacement value.");
    // Every consumer of target output i is handed to replacement_values[i].
    for (size_t i = 0; i < replacement_values.size(); ++i)
        target->output(i).replace(replacement_values[i]);
}

bool replace_output_update_name(Output<Node> output, const Output<Node>& replacement) {
    QX_ASSERT(output.get_node() && replacement.get_node(),
              "replace_output_update_name needs an output and a replacement output.");
    bool feeds_result = false;
    // The name is carried over only when at least one consumer of the output is a Result.
    for (const Input<Node>& input : output.get_target_inputs())
        feeds_result = feeds_result || is_type<op::v0::Result>(input.get_node());
    if (feeds_result) {
        // A Parameter replacement is refused: false is returned and nothing is replaced.
        if (is_type<op::v0::Parameter>(replacement.get_node()))
            return false;
        replacement.get_node()->set_friendly_name(output.get_node()->get_friendly_name());
    }
    output.replace(replacement);
    return true;
}

// Each node reachable through inputs from a non-null root appears once, after all its producers; a
// root given twice is emitted once.
NodeVector topological_sort(const NodeVector& roots) {
    enum class State : uint8_t { in_progress, done };
    std::unordered_map<const Node*, State> state;
    NodeVector order;
    // (node, next input to look at); iterative so that deep graphs need no deep recursion.
    std::vector<std::pair<Node*, size_t>> stack;
    for (const auto& root : roots) {
        // Null roots and roots already reached from an earlier root are skipped.
        if (!root || state.count(root.get()))
            continue;
        state.emplace(root.get(), State::in_progress);
        stack.emplace_back(root.get(), 0);
        while (!stack.empty()) {
            // The binding points into stack and is not used after emplace_back, which may
            // reallocate.
            auto& [node, next] = stack.back();
            if (next < node->get_input_size()) {
                Node* producer = node->get_input_node_ptr(next++);
                // A node seen for the first time is pushed; one still in progress lies on the
                // current path, which means a cycle.
                auto [it, inserted] = state.emplace(producer, State::in_progress);
                if (inserted)
                    stack.emplace_back(producer, 0);
                else
                    QX_ASSERT(it->second == State::done, "The graph has a cycle through node ",
                              producer->get_friendly_name(), ".");
                continue;
            }
            // All inputs are finished, so the node is emitted now: this post-order is what puts
            // producers first.
            state[node] = State::done;
            order.push_back(node->shared_from_this());
            stack.pop_back();
        }
    }
    return order;
}

}  // namespace qx
