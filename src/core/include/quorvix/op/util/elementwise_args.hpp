#pragma once
// Shape and type inference shared by element-wise operations with broadcasting operands.

#include <cstddef>
#include <utility>

#include "quorvix/base/element_type.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/op/util/attr_types.hpp"

namespace qx {
class Node;
}

namespace qx::op::util {

// The broadcast of two operand shapes under `spec` (see broadcast_merge_into); throws
// NodeValidationFailure naming `node` when they do not broadcast:
//   "Argument shapes are inconsistent: [2,3] and [4] do not broadcast with auto_broadcast "numpy"."
PartialShape infer_broadcast_shape(const Node* node,
                                   const PartialShape& a,
                                   const PartialShape& b,
                                   const AutoBroadcastSpec& spec);

// The element type inputs `a` and `b` of `node` share (dynamic merges with any type) and the
// broadcast of their shapes; NodeValidationFailure when the types differ:
//   "Arguments do not have the same element type (arg0 element type: f32, arg1 element type: i32)."
// or when the shapes do not broadcast.
std::pair<element::Type, PartialShape> validate_and_infer_elementwise_args(const Node* node,
                                                                           const AutoBroadcastSpec& spec,
                                                                           size_t a = 0,
                                                                           size_t b = 1);

}  // namespace qx::op::util

namespace qx::op::util {

// For clone_with_new_inputs: NodeValidationFailure unless `inputs` has `count` entries:
//   "Add takes 2 inputs; 3 given."
void check_new_inputs_count(const Node* node, size_t given, size_t count);

}  // namespace qx::op::util
