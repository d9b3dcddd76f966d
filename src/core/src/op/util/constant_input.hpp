#pragma once
// Values of inputs that are known before evaluation (constants, or sub-graphs that fold to one).

#include <cstdint>
#include <optional>
#include <vector>

namespace qx {
class Node;
}

namespace qx::op::util {

std::optional<std::vector<int64_t>> constant_integers(const Node& node, size_t input);
std::optional<std::vector<double>> constant_reals(const Node& node, size_t input);

}  // namespace qx::op::util
