#pragma once
// Reading axes and other integer inputs that must be constant for exact shape inference, and
// normalising axis numbers. Shared by the unary, reduction and normalisation operations.

#include <cstdint>
#include <optional>
#include <vector>

#include "quorvix/base/axis_set.hpp"
#include "quorvix/base/dimension.hpp"
#include "quorvix/core/node.hpp"

namespace qx::op::detail {

// The values of input `index` of `node` as 64-bit integers when they are known before running
// the model; nothing otherwise.
std::optional<std::vector<int64_t>> constant_input_values(const Node& node, size_t index);

// `axis` in [-rank, rank - 1] as an index in [0, rank - 1]; a node validation failure naming the
// range otherwise.
size_t normalize_axis(const Node& node, int64_t axis, int64_t rank);

// Every axis normalised; duplicates merge.
AxisSet normalize_axes(const Node& node, const std::vector<int64_t>& axes, int64_t rank);

// The axes held by an evaluated integer tensor, normalised against `rank`; nothing when one is
// out of range or the tensor is not of an integer type.
std::optional<AxisSet> axes_from_tensor(const Tensor& axes, size_t rank);

// A new constant of i64 axes, for operations whose axes are set through their API.
Output<Node> make_axes_constant(const std::vector<int64_t>& axes);

// Checks that input `index` holds axes: an integer element type and a rank of 0 or 1.
void validate_axes_input(const Node& node, size_t index, const char* what = "Axes");

}  // namespace qx::op::detail
