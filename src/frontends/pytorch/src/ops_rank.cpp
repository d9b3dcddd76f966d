// Translators that rank values and measure their spread: topk, sort, argsort, min/max with
// their indices, argmax/argmin, var and std.
#include "quorvix/op/constant.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_min.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/topk.hpp"
#include "translators.hpp"

namespace qx::frontend::pytorch {
namespace {

// Values and i64 indices of the k largest (or smallest) along `axis`, sorted; `stable` keeps
// equal values in their order.
OutputVector ranked(const Output<Node>& x, const Output<Node>& k, int64_t axis, bool largest, bool stable) {
    const auto top = std::make_shared<op::v11::TopK>(x, as_type(k, element::i64), axis,
                                                     largest ? op::TopKMode::MAX : op::TopKMode::MIN,
                                                     op::TopKSortType::SORT_VALUES, element::i64, stable);
    return top->outputs();
}

Output<Node> axis_length(const Output<Node>& x, int64_t axis) {
    return std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x), i64_scalar(axis), i64_scalar(0));
}

// topk(self, k, dim, largest, sorted)
OutputVector topk(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const int64_t axis = normalized_axis(ctx, x, ctx.const_int(2, -1));
    return ranked(x, ctx.input(1), axis, ctx.const_bool(3, true), false);
}

// sort(self, dim, descending) and sort.stable(self, stable, dim, descending), read by name.
OutputVector sort(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    const int64_t axis = normalized_axis(ctx, x, ctx.get_attribute<int64_t>("dim", -1));
    const bool stable = ctx.get_attribute<bool>("stable", false);
    return ranked(x, axis_length(x, axis), axis, ctx.get_attribute<bool>("descending", false), stable);
}

OutputVector argsort(const NodeContext& ctx) { return {sort(ctx)[1]}; }

// The extreme along `axis`: values and i64 indices, the axis kept or dropped.
OutputVector extreme(const Output<Node>& x, int64_t axis, bool largest, bool keep) {
    auto found = ranked(x, i64_scalar(1), axis, largest, true);
    if (!keep)
        for (auto& v : found)
            v = std::make_shared<op::v15::Squeeze>(v, i64_const({axis}));
    return found;
}

// min/max(self), min/max(self, dim, keepdim) with indices, and min/max(self, other).
template <class Reduce, class Binary>
OutputVector min_max(const NodeContext& ctx, bool largest) {
    const auto x = ctx.input(0);
    if (ctx.get_input_size() == 1) {
        const auto flat = std::make_shared<op::v1::Reshape>(x, i64_const({-1}), false);
        return {std::make_shared<Reduce>(flat, i64_const({0}), false)};
    }
    if (!ctx.get_raw_attribute("dim").empty())
        return extreme(x, normalized_axis(ctx, x, ctx.const_int(1)), largest, ctx.const_bool(2, false));
    const auto [a, b] = promoted(x, ctx.input(1));
    return {std::make_shared<Binary>(a, b)};
}

// argmax/argmin(self, dim, keepdim); without dim the index in the flattened tensor.
OutputVector arg_extreme(const NodeContext& ctx, bool largest) {
    auto x = ctx.input(0);
    if (ctx.input_is_none(1)) {
        x = std::make_shared<op::v1::Reshape>(x, i64_const({-1}), false);
        return {extreme(x, 0, largest, false)[1]};
    }
    return {extreme(x, normalized_axis(ctx, x, ctx.const_int(1)), largest, ctx.const_bool(2, false))[1]};
}

// var/std over dims (every axis when None) with Bessel's correction: var.dim and var.default
// say `unbiased`, var.correction gives the correction itself (1 when None).
Output<Node> variance(const NodeContext& ctx) {
    const auto x = ctx.input(0);
    std::vector<int64_t> axes = ctx.get_input_size() > 2 ? ctx.const_ints(1, {}) : std::vector<int64_t>{};
    if (axes.empty())
        for (int64_t i = 0; i < x.get_partial_shape().rank().get_length(); ++i)
            axes.push_back(i);
    const double correction = !ctx.get_raw_attribute("unbiased").empty()
                                  ? (ctx.get_attribute<bool>("unbiased") ? 1.0 : 0.0)
                                  : ctx.get_attribute<double>("correction", 1.0);
    const bool keep = ctx.get_attribute<bool>("keepdim", false);
    const auto type = x.get_element_type();
    const auto mean = std::make_shared<op::v1::ReduceMean>(x, i64_const(axes), true);
    const auto diff = std::make_shared<op::v1::Subtract>(x, mean);
    const auto squares = std::make_shared<op::v1::ReduceSum>(std::make_shared<op::v1::Multiply>(diff, diff),
                                                             i64_const(axes), keep);
    const auto count = std::make_shared<op::v1::ReduceProd>(
        std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x), i64_const(axes), i64_scalar(0)),
        i64_scalar(0), false);
    const auto dof = std::make_shared<op::v1::Subtract>(
        as_type(count, type), as_type(op::v0::Constant::create(element::f64, Shape{}, {correction}), type));
    return std::make_shared<op::v1::Divide>(squares, dof);
}

}  // namespace

void add_rank(Translators& t) {
    t["aten::topk"] = topk;
    t["aten::sort"] = sort;
    t["aten::argsort"] = argsort;
    t["aten::min"] = [](const NodeContext& ctx) { return min_max<op::v1::ReduceMin, op::v1::Minimum>(ctx, false); };
    t["aten::max"] = [](const NodeContext& ctx) { return min_max<op::v1::ReduceMax, op::v1::Maximum>(ctx, true); };
    t["aten::argmax"] = [](const NodeContext& ctx) { return arg_extreme(ctx, true); };
    t["aten::argmin"] = [](const NodeContext& ctx) { return arg_extreme(ctx, false); };
    t["aten::var"] = [](const NodeContext& ctx) { return OutputVector{variance(ctx)}; };
    t["aten::std"] = [](const NodeContext& ctx) { return OutputVector{std::make_shared<op::v0::Sqrt>(variance(ctx))}; };
}

}  // namespace qx::frontend::pytorch
