// The table of built-in translators, and the helpers the translator families share.
#include <algorithm>

#include "quorvix/op/constant.hpp"
#include "translators.hpp"

namespace qx::frontend::paddle {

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

const OpDef& default_ports() {
    static const OpDef ports{{"X"}, {"Out"}, {}};
    return ports;
}

Output<Node> i64_const(const std::vector<int64_t>& values) {
    return op::v0::Constant::create(element::i64, Shape{values.size()}, values);
}

int64_t known_rank(const NodeContext& ctx, const Output<Node>& x) {
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": the input needs a known rank");
    return rank.get_length();
}

void check_fill_size(const std::string& what, const element::Type& type, const Shape& shape) {
    constexpr uint64_t limit = uint64_t{1} << 30;
    uint64_t bytes = std::max<size_t>(type.size(), 1);
    for (size_t dim : shape)
        FRONT_END_OP_CONVERSION_CHECK(!__builtin_mul_overflow(bytes, dim, &bytes) && bytes <= limit, what,
                                      ": a constant of shape ", shape, " is too large to fill");
}

int64_t normalized_axis(const NodeContext& ctx, const Output<Node>& x, int64_t axis) {
    return axis >= 0 ? axis : axis + known_rank(ctx, x);
}

}  // namespace qx::frontend::paddle
