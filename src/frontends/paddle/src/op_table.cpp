// The table of built-in translators, and the helpers the translator families share.
#include <algorithm>

#include "quorvix/op/constant.hpp"
#include "translators.hpp"

namespace qx::frontend::paddle {

// Built on the first call and kept for the program's life; the three families fill one map in
// turn, so a name set by a later family would replace an earlier entry.
const Translators& translators() {
    static const Translators table = [] {
        Translators t;
        add_elementwise(t);
        add_nn(t);
        add_shape(t);
        return t;
    }();
    return table;
}

// Input port X, output port Out, and an empty third member.
const OpDef& default_ports() {
    static const OpDef ports{{"X"}, {"Out"}, {}};
    return ports;
}

// Multiplies the element size (at least 1) by each dimension and rejects overflow or more than
// 2^30 bytes: f32 of [1024, 1024, 256] is exactly 2^30 and passes, while [1024, 1024, 512] fails.
// A scalar checks only the element size, and any zero dimension gives 0 bytes.
void check_fill_size(const std::string& what, const element::Type& type, const Shape& shape) {
    constexpr uint64_t limit = uint64_t{1} << 30;
    uint64_t bytes = std::max<size_t>(type.size(), 1);
    for (size_t dim : shape)
        FRONT_END_OP_CONVERSION_CHECK(!__builtin_mul_overflow(bytes, dim, &bytes) && bytes <= limit, what,
                                      ": a constant of shape ", shape, " is too large to fill");
}

}  // namespace qx::frontend::paddle
