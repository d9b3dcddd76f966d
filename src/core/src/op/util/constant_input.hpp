#pragma once
// Values of inputs that are known before evaluation (constants, or sub-graphs that fold to one).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qx {
class Node;
class Tensor;
}

namespace qx::op::util {

std::optional<std::vector<int64_t>> constant_integers(const Node& node, size_t input);
std::optional<std::vector<double>> constant_reals(const Node& node, size_t input);

// The f32 data of the constant that feeds `input` of `node` when `value`, that input's tensor in
// an evaluation, is that data itself; else null. `owner` receives the constant's memory when the
// constant owns it (a model's weights), so that a form made from the data (weights laid out for a
// kernel) may be kept while that memory lives; else null: memory shared with another owner may
// change under the constant.
const float* constant_f32(const Node& node, size_t input, const Tensor& value, std::shared_ptr<const void>& owner);

}  // namespace qx::op::util
