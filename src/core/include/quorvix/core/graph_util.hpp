#pragma once
// Graph edits that keep consumer lists exact, and the topological order of a graph.

#include <cstdint>
#include <memory>
#include <vector>

#include "quorvix/core/node.hpp"

namespace qx {

// Every consumer of target's outputs consumes replacement's outputs instead: output i of the
// target is replaced by output output_order[i] of the replacement (output i when output_order
// is empty). Result nodes cannot be replaced; the output counts must agree. Tensor names
// follow as Output::replace describes; the replacement's own inputs keep their sources, so a
// replacement built on the target's outputs is inserted after it.
void replace_node(const std::shared_ptr<Node>& target,
                  const std::shared_ptr<Node>& replacement,
                  const std::vector<int64_t>& output_order);
void replace_node(const std::shared_ptr<Node>& target, const std::shared_ptr<Node>& replacement);
// Output i of the target is replaced by replacement_values[i]; one value per output.
void replace_node(const std::shared_ptr<Node>& target, const OutputVector& replacement_values);

// Replaces `output` by `replacement` (Output::replace) while keeping the name of a model output:
// when `output` feeds a Result, the replacement's node takes the friendly name of `output`'s
// node. That renaming is refused (false, nothing changed) when the replacement is the output
// of a Parameter, since the parameter's name is a model input's. Returns true once replaced.
bool replace_output_update_name(Output<Node> output, const Output<Node>& replacement);

// The runtime information of `from` copied into each node of `to`: every key of a source is
// set on the target (a key several sources hold takes the last source's value); keys only the
// target holds stay. Values are shared with the sources, not copied (Any shares its holder).
void copy_runtime_info(const std::shared_ptr<Node>& from, const std::shared_ptr<Node>& to);
void copy_runtime_info(const std::shared_ptr<Node>& from, const NodeVector& to);
void copy_runtime_info(const NodeVector& from, const std::shared_ptr<Node>& to);
void copy_runtime_info(const NodeVector& from, const NodeVector& to);

// Every node reachable from `roots` through inputs, each after the nodes it consumes; roots
// are visited in order, inputs in order. qx::Exception when the graph has a cycle.
NodeVector topological_sort(const NodeVector& roots);

}  // namespace qx
