// Translators of the operations that pick, place or accumulate values by index: TopKV2, GatherNd,
// ScatterNd and Cumsum. Index tuples address the leading axes of a value; a tuple outside the
// value fails the request, as the core's gathers and scatters check every coordinate; so does a
// negative coordinate, which TensorFlow refuses (the core would count it from the end).
#include <limits>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/cum_sum.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/gather_nd.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/scatter_nd_update.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/topk.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {
namespace {

// k as TopK takes it: TensorFlow refuses a k outside [0, n] where the core would clamp it to n.
// A constant k over a known axis is checked now; any other is picked from 0..n, which fails the
// request for one outside.
Output<Node> checked_k(const Context& ctx, const Output<Node>& x, const Output<Node>& k) {
    const auto& shape = x.get_partial_shape();
    const auto constant = util::get_constant_from_source(k);
    if (constant && shape.rank().is_static() && shape[shape.size() - 1].is_static()) {
        const int64_t n = shape[shape.size() - 1].get_length(), value = constant->cast_vector<int64_t>().at(0);
        FRONT_END_OP_CONVERSION_CHECK(value >= 0 && value <= n, ctx.where(), ": k ", value, " is outside [0, ", n, "]");
        return k;
    }
    const auto n = std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x, element::i64), i64_scalar(-1),
                                                   i64_scalar(0));
    const auto choices = std::make_shared<op::v4::Range>(
        i64_scalar(0), std::make_shared<op::v1::Add>(n, i64_scalar(1)), i64_scalar(1), element::i64);
    const auto picked = std::make_shared<op::v1::Gather>(choices, as_type(k, element::i64), i64_scalar(0));
    picked->set_friendly_name(ctx.op_name() + "/k");
    return picked;
}

// The k largest entries of the last axis, largest first; equal ones in the order of their index.
OutputVector top_k(const Context& ctx) {
    const auto& x = ctx.input(0);
    const auto rank = x.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_dynamic() || rank.get_length() >= 1, ctx.where(),
                                  ": the input needs at least one axis");
    const auto& k = ctx.input(1).get_partial_shape();
    FRONT_END_OP_CONVERSION_CHECK(k.rank().is_dynamic() || k.rank().get_length() == 0, ctx.where(),
                                  ": k must be a scalar");
    const auto index_type = ctx.get_attribute<element::Type>("index_type", element::i32);
    const auto top = std::make_shared<op::v11::TopK>(x, checked_k(ctx, x, ctx.input(1)), -1, op::TopKMode::MAX,
                                                     op::TopKSortType::SORT_VALUES, index_type, true);
    return top->outputs();
}

// The index tuples with every negative coordinate moved past the end of any axis.
Output<Node> without_negatives(const Output<Node>& indices) {
    const auto& type = indices.get_element_type();
    const auto zero = op::v0::Constant::create(type, Shape{}, {0});
    const auto past_end = type == element::i32
        ? op::v0::Constant::create(type, Shape{}, {std::numeric_limits<int32_t>::max()})
        : op::v0::Constant::create(element::i64, Shape{}, {std::numeric_limits<int64_t>::max()});
    return std::make_shared<op::v1::Select>(std::make_shared<op::v1::Less>(indices, zero), as_type(past_end, type),
                                            indices);
}

OutputVector gather_nd(const Context& ctx) {
    return {std::make_shared<op::v8::GatherND>(ctx.input(0), without_negatives(ctx.input(1)))};
}

// updates summed into zeros of the given shape at the index tuples (repeated tuples add up).
OutputVector scatter_nd(const Context& ctx) {
    const auto& updates = ctx.input(1);
    const auto zero = as_type(i64_scalar(0), updates.get_element_type());
    const auto zeros = std::make_shared<op::v3::Broadcast>(zero, as_type(ctx.input(2), element::i64));
    return {std::make_shared<op::v15::ScatterNDUpdate>(zeros, without_negatives(ctx.input(0)), updates, "sum")};
}

OutputVector cumsum(const Context& ctx) {
    return {std::make_shared<op::v0::CumSum>(ctx.input(0), ctx.input(1), ctx.get_attribute<bool>("exclusive", false),
                                             ctx.get_attribute<bool>("reverse", false))};
}

}  // namespace

void add_indexing(Translators& t) {
    t["TopKV2"] = top_k;
    t["GatherNd"] = gather_nd;
    t["ScatterNd"] = scatter_nd;
    t["Cumsum"] = cumsum;
}

}  // namespace qx::frontend::tensorflow
