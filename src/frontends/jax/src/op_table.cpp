// The table of built-in translators, and the helpers the translator families share.
#include <vector>

#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/transpose.hpp"
#include "translators.hpp"

namespace qx::frontend::jax {

const Translators& translators() {
    // Built once, on the first call, from the four family adders; later calls return the same
    // table.
    static const Translators table = table_of<NodeContext>({add_elementwise, add_nn, add_shape, add_control});
    return table;
}

Shape static_shape(const NodeContext& ctx, const Output<Node>& x) {
    // Conversion fails, naming this node's location, when any dimension of x is dynamic.
    FRONT_END_OP_CONVERSION_CHECK(x.get_partial_shape().is_static(), ctx.where(), ": needs static shapes, got ",
                                  x.get_partial_shape());
    return x.get_shape();
}

Output<Node> reshaped(const Output<Node>& x, const std::vector<int64_t>& shape) {
    const auto& current = x.get_partial_shape();
    if (current.is_static()) {
        const Shape known = current.get_shape();
        // No Reshape is added when the static shape already matches: {2, 3} asked as {2, 3}
        // returns x itself, while {6} adds one.
        if (std::vector<int64_t>(known.begin(), known.end()) == shape)
            return x;
    }
    return std::make_shared<op::v1::Reshape>(x, i64_const(shape), false);
}

}  // namespace qx::frontend::jax
