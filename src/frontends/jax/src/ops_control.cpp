// Translators of calls and control flow. Nested calls (jit, custom_jvp_call, ...) convert their
// jaxpr inline; cond becomes a chain of the core's If, while and scan the core's Loop, whose
// bodies are the sub-jaxprs converted over the body's parameters.
#include <limits>

#include "quorvix/op/add.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/if.hpp"
#include "quorvix/op/less_eq.hpp"
#include "quorvix/op/loop.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translators.hpp"

namespace qx::frontend::jax {
namespace {

OutputVector part(const OutputVector& values, size_t begin, size_t count) {
    FRONT_END_OP_CONVERSION_CHECK(begin + count <= values.size(), "expected ", begin + count, " values, got ",
                                  values.size());
    return OutputVector(values.begin() + static_cast<std::ptrdiff_t>(begin),
                        values.begin() + static_cast<std::ptrdiff_t>(begin + count));
}

OutputVector concat(OutputVector a, const OutputVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Output<Node> true_scalar() {
    return std::make_shared<op::v0::Constant>(element::boolean, Shape{}, std::vector<char>{1});
}

// A call of a nested jaxpr, whichever parameter holds it.
OutputVector inline_call(const NodeContext& ctx) {
    for (const char* name : {"jaxpr", "call_jaxpr", "fun_jaxpr"})
        if (ctx.subgraph_count(name) == 1)
            return ctx.inline_graph(*ctx.subgraph(name), ctx.inputs());
    FRONT_END_OP_CONVERSION_CHECK(false, ctx.where(), " holds no jaxpr to call");
    return {};
}

// cond(index, operands...): branch k for index k, the index clamped into the branches. Branch k
// of n > k + 1 is the then-body of an If on index <= k whose else-body holds the rest.
OutputVector cond_from(const NodeContext& ctx, size_t k, const Output<Node>& index, const OutputVector& operands) {
    const size_t count = ctx.subgraph_count("branches");
    const auto branch = ctx.subgraph("branches", k);
    if (k + 1 == count)
        return ctx.inline_graph(*branch, operands);
    const auto then_body = model_of(operands, [&](const OutputVector& p) { return ctx.inline_graph(*branch, p); });
    const auto else_body = model_of(concat({index}, operands), [&](const OutputVector& p) {
        return cond_from(ctx, k + 1, p[0], part(p, 1, p.size() - 1));
    });
    const auto take = std::make_shared<op::v1::LessEqual>(index, scalar_like(index, static_cast<double>(k)));
    auto node = std::make_shared<op::v8::If>(take);
    node->set_then_body(then_body);
    node->set_else_body(else_body);
    const auto& then_parameters = then_body->get_parameters();
    const auto& else_parameters = else_body->get_parameters();
    node->set_input(index, nullptr, else_parameters[0]);
    for (size_t i = 0; i < operands.size(); ++i)
        node->set_input(operands[i], then_parameters[i], else_parameters[i + 1]);
    OutputVector outputs;
    for (size_t i = 0; i < then_body->get_results().size(); ++i)
        outputs.push_back(node->set_output(then_body->get_results()[i], else_body->get_results()[i]));
    node->validate_and_infer_types();
    return outputs;
}

OutputVector cond(const NodeContext& ctx) {
    FRONT_END_OP_CONVERSION_CHECK(ctx.subgraph_count("branches") >= 1, ctx.where(), " has no branches");
    return cond_from(ctx, 0, ctx.input(0), part(ctx.inputs(), 1, ctx.get_input_size() - 1));
}

// A Loop over `body`, whose parameters start with the carried values and whose results are the
// condition, then the carried values' next values, then anything else.
std::shared_ptr<op::v5::Loop> loop_over(const std::shared_ptr<Model>& body,
                                        const Output<Node>& trip_count,
                                        const Output<Node>& first_condition,
                                        const OutputVector& carried) {
    auto node = std::make_shared<op::v5::Loop>(trip_count, first_condition);
    node->set_function(body);
    node->set_special_body_ports({-1, 0});
    for (size_t i = 0; i < carried.size(); ++i)
        node->set_merged_input(body->get_parameters()[i], carried[i], body->get_results()[i + 1]);
    return node;
}

// The carried values after the last iteration.
OutputVector final_values(op::v5::Loop& node, const std::shared_ptr<Model>& body, size_t carried) {
    OutputVector outputs;
    for (size_t i = 0; i < carried; ++i)
        outputs.push_back(node.get_iter_value(body->get_results()[i + 1], -1));
    return outputs;
}

// while(cond consts..., body consts..., carried...): a Loop without a trip count whose body
// computes the carried values and then the condition on them.
OutputVector while_loop(const NodeContext& ctx) {
    const auto cond_graph = ctx.subgraph("cond_jaxpr"), body_graph = ctx.subgraph("body_jaxpr");
    const auto cond_count = static_cast<size_t>(ctx.int_param("cond_nconsts", 0));
    const auto body_count = static_cast<size_t>(ctx.int_param("body_nconsts", 0));
    const auto& inputs = ctx.inputs();
    const auto cond_consts = part(inputs, 0, cond_count), body_consts = part(inputs, cond_count, body_count);
    const auto carried = part(inputs, cond_count + body_count, inputs.size() - cond_count - body_count);
    const auto first = ctx.inline_graph(*cond_graph, concat(cond_consts, carried)).at(0);
    // Body parameters: carried..., body consts..., cond consts...; results: condition, carried...
    const auto body = model_of(concat(concat(carried, body_consts), cond_consts), [&](const OutputVector& p) {
        const auto next = ctx.inline_graph(*body_graph, concat(part(p, carried.size(), body_count), part(p, 0, carried.size())));
        const auto go_on = ctx.inline_graph(*cond_graph, concat(part(p, carried.size() + body_count, cond_count), next));
        return concat({go_on.at(0)}, next);
    });
    const auto no_limit = op::v0::Constant::create(element::i64, Shape{}, {-1});
    const auto node = loop_over(body, no_limit, first, carried);
    const auto invariant = concat(body_consts, cond_consts);
    for (size_t i = 0; i < invariant.size(); ++i)
        node->set_invariant_input(body->get_parameters()[carried.size() + i], invariant[i]);
    const OutputVector outputs = final_values(*node, body, carried.size());
    node->validate_and_infer_types();
    return outputs;
}

// x with its first axis reversed.
Output<Node> reversed(const Output<Node>& x) {
    const auto lowest = std::numeric_limits<int64_t>::min();
    return std::make_shared<op::v8::Slice>(x, i64_const({-1}), i64_const({lowest}), i64_const({-1}), i64_const({0}));
}

// scan(consts..., carried..., xs...): a Loop of `length` iterations over slices of xs along
// their first axis; the per-iteration outputs ys stack along a new first axis. A reverse scan
// walks reversed xs and reverses the stacked ys.
OutputVector scan(const NodeContext& ctx) {
    const auto graph = ctx.subgraph("jaxpr");
    const auto const_count = static_cast<size_t>(ctx.int_param("num_consts"));
    const auto carry_count = static_cast<size_t>(ctx.int_param("num_carry"));
    const bool reverse = ctx.bool_param("reverse", false);
    const auto& inputs = ctx.inputs();
    const auto consts = part(inputs, 0, const_count), carried = part(inputs, const_count, carry_count);
    OutputVector xs = part(inputs, const_count + carry_count, inputs.size() - const_count - carry_count);
    OutputVector slices;  // what a body parameter of a slice looks like: a first axis of 1
    for (auto& x : xs) {
        if (reverse)
            x = reversed(x);
        slices.push_back(std::make_shared<op::v8::Slice>(x, i64_const({0}), i64_const({1}), i64_const({1}), i64_const({0})));
    }
    size_t ys_count = 0;
    // Body parameters: carried..., slices..., consts...; results: true, carried..., ys...
    const auto body = model_of(concat(concat(carried, slices), consts), [&](const OutputVector& p) {
        OutputVector step_inputs = part(p, carried.size() + slices.size(), const_count);
        step_inputs = concat(step_inputs, part(p, 0, carried.size()));
        for (size_t i = 0; i < slices.size(); ++i)
            step_inputs.push_back(std::make_shared<op::v0::Squeeze>(p[carried.size() + i], i64_const({0})));
        const auto step = ctx.inline_graph(*graph, step_inputs);
        OutputVector results = concat({true_scalar()}, part(step, 0, carry_count));
        ys_count = step.size() - carry_count;
        for (size_t k = carry_count; k < step.size(); ++k)
            results.push_back(std::make_shared<op::v0::Unsqueeze>(step[k], i64_const({0})));
        return results;
    });
    const auto length = op::v0::Constant::create(element::i64, Shape{}, {ctx.int_param("length")});
    const auto node = loop_over(body, length, true_scalar(), carried);
    const auto& parameters = body->get_parameters();
    const auto& results = body->get_results();
    for (size_t i = 0; i < xs.size(); ++i)
        node->set_sliced_input(parameters[carried.size() + i], xs[i], 0, 1, 1, -1, 0);
    for (size_t i = 0; i < consts.size(); ++i)
        node->set_invariant_input(parameters[carried.size() + xs.size() + i], consts[i]);
    OutputVector outputs = final_values(*node, body, carried.size());
    for (size_t k = 0; k < ys_count; ++k) {
        const Output<Node> ys = node->get_concatenated_slices(results[1 + carry_count + k], 0, 1, 1, -1, 0);
        outputs.push_back(reverse ? reversed(ys) : ys);
    }
    node->validate_and_infer_types();
    return outputs;
}

}  // namespace

void add_control(Translators& t) {
    for (const char* name : {"jit", "pjit", "closed_call", "core_call", "custom_jvp_call", "custom_vjp_call",
                             "checkpoint", "remat"})
        t[name] = inline_call;
    t["cond"] = cond;
    t["while"] = while_loop;
    t["scan"] = scan;
}

}  // namespace qx::frontend::jax
