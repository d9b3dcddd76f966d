#pragma once
// Helpers of the gather, scatter and rearranging operations: element-size dispatch for copies
// that move whole elements of any byte-sized type, index checks that name the node, and the
// typed reductions of the scatters.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quorvix/base/element_type.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/base/shape.hpp"

namespace qx::op::indexing {

// Whether `type` is one of the numeric types the typed kernels cover.
bool numeric(const element::Type& type);

// Whether elements of `type` move as 1-, 2-, 4- or 8-byte words (not strings, not packed).
bool movable(const element::Type& type);

// Calls f.template operator()<W>() with the unsigned word type of `size` bytes (1, 2, 4 or 8).
template <class F>
void with_word(size_t size, F&& f) {
    switch (size) {
    case 1: f.template operator()<uint8_t>(); break;
    case 2: f.template operator()<uint16_t>(); break;
    case 4: f.template operator()<uint32_t>(); break;
    default: f.template operator()<uint64_t>(); break;
    }
}

// The evaluation failure of an index outside [low, length) of `axis`, naming the node.
[[noreturn]] void index_out_of_range(const Node* node, int64_t index, int64_t low, int64_t length, size_t axis);

// `index` in [-length, length) as an index in [0, length); an evaluation failure naming the node,
// the index and the axis otherwise. Negative indices are refused unless `wrap_negative`. Inline:
// it runs once per gathered or scattered element.
inline int64_t checked_index(const Node* node, int64_t index, int64_t length, size_t axis, bool wrap_negative = true) {
    const int64_t low = wrap_negative ? -length : 0;
    if (index < low || index >= length) [[unlikely]]
        index_out_of_range(node, index, low, length, axis);
    return index < 0 ? index + length : index;
}

// Element strides of a dense row-major shape, as signed numbers.
std::vector<int64_t> strides_of(const Shape& shape);

// The product of dims[begin, end).
size_t product(const Shape& shape, size_t begin, size_t end);

// Reductions of the scatters, by the names their "reduction" attribute takes.
enum class Reduction { none, sum, sub, prod, min, max, mean };
Reduction reduction_from(const Node* node, const std::string& name, const std::vector<std::string>& allowed);

}  // namespace qx::op::indexing
