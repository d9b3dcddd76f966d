// The table of built-in translators, and the helpers the translator families share.
#include <algorithm>

#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "translators.hpp"

namespace qx::frontend::pytorch {

const Translators& translators() {
    static const Translators table = table_of<NodeContext>(
        {add_elementwise, add_nn, add_shape, add_spatial, add_rank, add_recurrent, add_quant});
    return table;
}

namespace {

// A rank-0 constant: a literal scalar, whose type gives way to a tensor's.
bool is_literal(const Output<Node>& x) {
    return x.get_partial_shape().rank().is_static() && x.get_partial_shape().rank().get_length() == 0 &&
           std::dynamic_pointer_cast<op::v0::Constant>(x.get_node_shared_ptr()) != nullptr;
}

// Booleans below integers below floating types.
int category(const element::Type& type) { return type == element::boolean ? 0 : type.is_real() ? 2 : 1; }

}  // namespace

std::pair<Output<Node>, Output<Node>> promoted(const Output<Node>& a, const Output<Node>& b) {
    const auto ta = a.get_element_type(), tb = b.get_element_type();
    if (ta == tb || ta.is_dynamic() || tb.is_dynamic())
        return {a, b};
    const auto both = [&](const element::Type& type) { return std::pair{as_type(a, type), as_type(b, type)}; };
    const int ca = category(ta), cb = category(tb);
    if (ca != cb) {
        // The higher kind wins; a literal of it takes torch's default type of its kind.
        const auto& [winner, loser] = ca > cb ? std::pair{a, b} : std::pair{b, a};
        if (!is_literal(winner) || is_literal(loser))
            return both(winner.get_element_type());
        return both(std::max(ca, cb) == 2 ? element::f32 : element::i64);
    }
    if (is_literal(b) && !is_literal(a))
        return both(ta);
    if (is_literal(a) && !is_literal(b))
        return both(tb);
    return both(ta.size() >= tb.size() ? ta : tb);
}

}  // namespace qx::frontend::pytorch
