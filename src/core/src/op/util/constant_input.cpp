#include "constant_input.hpp"

#include "quorvix/core/node.hpp"

namespace qx::op::util {

// Constant folding of inputs arrives with the evaluation core; until then no value is known.
std::optional<std::vector<int64_t>> constant_integers(const Node&, size_t) {
    return std::nullopt;
}

std::optional<std::vector<double>> constant_reals(const Node&, size_t) {
    return std::nullopt;
}

}  // namespace qx::op::util
