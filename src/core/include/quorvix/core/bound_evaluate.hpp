#pragma once
// Value bounds: what can be known about the values of an output before the model runs, used by
// shape inference (a Reshape whose target shape is computed) and constant folding.
//
// The lower and upper bounds of an output are tensors of the output's type and shape holding,
// element by element, the smallest and largest value it can take; an integer upper bound equal
// to the largest value of its type means "unbounded". Equal bounds mean the value is known.
//
// evaluate_both_bounds walks the graph above the output and, in topological order, stores into
// every output descriptor it passes (descriptor::Tensor lower/upper values and value symbols):
//   - Parameter: whatever bounds were set on its descriptor (none: unknown); never changed;
//   - Constant: its values, both bounds;
//   - Result: the bounds of its input (the same descriptor);
//   - any other node: its evaluate_lower/evaluate_upper. When these fail and every input has
//     equal bounds, the node's evaluate over those values (constant folding); nodes without
//     inputs, sinks and variable users are never folded that way. Otherwise unknown.
// A node is first offered the chance to compute its bounds before its inputs' are computed
// (their descriptors then read as unknown): operations whose bounds do not depend on their
// inputs' values (ShapeOf of a static shape) succeed and the walk stops there. So
// evaluate_lower/evaluate_upper must return false when a bound they need is unknown.
// evaluate_symbol is called on every node computed and its symbols stored.
//
// The walk recomputes what it passes (values stored earlier may be stale after graph edits).
// When it ends, the target's descriptor keeps its bounds and symbols; the nodes passed on the way
// keep their symbols but drop their bounds, so no intermediate value (folded weights) holds
// memory. It writes descriptors: do not run it concurrently with other users of the same graph.

#include <memory>
#include <utility>

#include "quorvix/core/node.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx {

namespace op::v0 {
class Constant;
}

namespace util {

// (lower, upper); an unknown bound is an empty tensor.
std::pair<Tensor, Tensor> evaluate_both_bounds(const Output<Node>& output);
Tensor evaluate_lower_bound(const Output<Node>& output);
Tensor evaluate_upper_bound(const Output<Node>& output);

// The bounds of a 1-D (or scalar) integer output as a shape: element i becomes
// Dimension(lower[i], upper[i]), unbounded above where upper[i] is its type's largest value;
// negative lower bounds count as 0 and a negative upper bound as unknown. Value symbols become
// the dimensions' symbols. False (pshape unchanged) when the bounds are unknown or not integers.
bool evaluate_as_partial_shape(const Output<Node>& output, PartialShape& pshape);

// The output as a Constant: the Constant itself, or a new one over the value its bounds pin
// down (lower == upper); null when the value is not known.
std::shared_ptr<op::v0::Constant> get_constant_from_source(const Output<Node>& output);

// Whether both bounds are known and equal (the value is known).
bool has_and_set_equal_bounds(const Output<Node>& output);

// For evaluate_lower/evaluate_upper of operations that do not decrease when an input grows
// (Convert, Relu, Add ...): the node's evaluate over its inputs' lower (upper) bounds; false
// when one of them is unknown.
bool default_lower_bound_evaluator(const Node* node, TensorVector& output_values);
bool default_upper_bound_evaluator(const Node* node, TensorVector& output_values);

// Whether two tensors hold the same type, shape and values (byte for byte; strings compared).
bool tensors_equal(const Tensor& a, const Tensor& b);

}  // namespace util
}  // namespace qx
