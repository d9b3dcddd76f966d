#pragma once
// Value bounds of element-wise arithmetic, for shape sub-graphs (see the bounds framework): the
// lower or upper bound of output 0 from the bounds its two inputs' descriptors hold.
//
// Integer bounds use the type's largest value for "unbounded": it stays unbounded through every
// rule, and a finite bound that would overflow (the operation itself would wrap around) makes
// the bound unknown. The rules, for x in [xl, xu] and y in [yl, yu]:
//   add       [xl + yl, xu + yu]
//   subtract  [xl - yu, xu - yl]; unsigned types only when no difference can wrap (xl >= yu)
//   multiply  [xl * yl, xu * yu] when xl, yl >= 0
//   divide    [xl / yu, xu / yl] for integers when xl >= 0 and yl > 0
//   maximum   [max(xl, yl), max(xu, yu)];  minimum likewise with min
// False (the bound is unknown) when a bound needed is unknown or a condition fails.

#include "quorvix/core/node.hpp"
#include "quorvix/op/util/attr_types.hpp"

namespace qx::op::util {

enum class BoundRule { add, subtract, multiply, divide, maximum, minimum };

bool evaluate_elementwise_bound(const Node* node,
                                BoundRule rule,
                                bool upper,
                                const AutoBroadcastSpec& spec,
                                TensorVector& output_values);

}  // namespace qx::op::util
