#include "constant_input.hpp"

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/op/constant.hpp"

namespace qx::op::util {

std::optional<std::vector<int64_t>> constant_integers(const Node& node, size_t input) {
    const auto constant = qx::util::get_constant_from_source(node.input_value(input));
    if (!constant)
        return std::nullopt;
    return constant->cast_vector<int64_t>();
}

std::optional<std::vector<double>> constant_reals(const Node& node, size_t input) {
    const auto constant = qx::util::get_constant_from_source(node.input_value(input));
    if (!constant)
        return std::nullopt;
    return constant->cast_vector<double>();
}

}  // namespace qx::op::util
