// The table of built-in translators, and the helpers the translator families share.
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

int64_t normalized_axis(const NodeContext& ctx, const Output<Node>& x, int64_t axis) {
    return axis >= 0 ? axis : axis + known_rank(ctx, x);
}

}  // namespace qx::frontend::paddle
