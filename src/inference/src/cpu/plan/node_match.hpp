#pragma once
// Questions the plan's fusions and the compile-time passes ask of a graph: is a value a
// constant, who alone reads a node, is it a ShapeOf, and which per-channel constant an
// element-wise node applies.
// One home for these rules, so that what the passes fold and what the fusions take agree.

#include <optional>
#include <vector>

#include "quorvix/core/node.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::cpu::plan {

// The Constant that `value` is, or null.
const op::v0::Constant* as_constant(const Output<Node>& value);

// The number `value` is if it is an f32 constant of one element (of any rank).
std::optional<float> scalar_f32(const Output<Node>& value);

// Whether `node` is a ShapeOf, of either version.
bool is_shape_of(const Node& node);

// The node that alone reads the only output of `node`, unless that is a Result.
Node* sole_reader(const Node& node);

// The per-channel values of an f32 constant that `node` (an Add or a Multiply with numpy
// broadcasting) combines with `value` (channel axis `axis`, its rank and that axis static): a
// single value, or one per channel on that axis with every other axis 1. Empty when it is
// neither, or when the operation would broadcast `value` itself.
std::vector<float> channel_values(const Node& node, const Output<Node>& value, size_t axis);

// Whether every axis of `shape` is static but perhaps the first (a batch left open, as the front
// ends of frameworks leave it), and whether `value` is f32 of such a shape.
bool static_but_batch(const PartialShape& shape);
bool f32_static_but_batch(const Output<Node>& value);

// The shape of such a value with the batch `batch` where it is open.
Shape with_batch(const PartialShape& shape, size_t batch);

// Whether `node` is an operation whose value is its input's memory in another shape (declared a
// view, such as Reshape), both shapes static.
bool is_static_view(const Node& node);

}  // namespace qx::cpu::plan
