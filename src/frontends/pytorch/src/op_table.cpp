// The table of built-in translators, and the helpers the translator families share.
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "translators.hpp"

namespace qx::frontend::pytorch {

const Translators& translators() {
    static const Translators table = table_of<NodeContext>({add_elementwise, add_nn, add_shape});
    return table;
}

Output<Node> i64_scalar(int64_t value) { return op::v0::Constant::create(element::i64, Shape{}, {value}); }

int64_t normalized_axis(const NodeContext& ctx, const Output<Node>& x, int64_t axis) {
    if (axis >= 0)
        return axis;
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_static(), ctx.where(), ": a negative axis needs a known rank");
    return axis + rank.get_length();
}

namespace {

// A rank-0 constant: a literal scalar, whose type gives way to a tensor's.
bool is_literal(const Output<Node>& x) {
    return x.get_partial_shape().rank().is_static() && x.get_partial_shape().rank().get_length() == 0 &&
           std::dynamic_pointer_cast<op::v0::Constant>(x.get_node_shared_ptr()) != nullptr;
}

}  // namespace

std::pair<Output<Node>, Output<Node>> promoted(const Output<Node>& a, const Output<Node>& b) {
    const auto ta = a.get_element_type(), tb = b.get_element_type();
    if (ta == tb || ta.is_dynamic() || tb.is_dynamic())
        return {a, b};
    const bool fa = ta.is_real(), fb = tb.is_real();
    if (fa != fb)
        return fa ? std::pair{a, as_type(b, ta)} : std::pair{as_type(a, tb), b};
    if (is_literal(b) && !is_literal(a))
        return {a, as_type(b, ta)};
    if (is_literal(a) && !is_literal(b))
        return {as_type(a, tb), b};
    if (ta == element::boolean)
        return {as_type(a, tb), b};
    if (tb == element::boolean)
        return {a, as_type(b, ta)};
    const auto wider = ta.size() >= tb.size() ? ta : tb;
    return {as_type(a, wider), as_type(b, wider)};
}

}  // namespace qx::frontend::pytorch
