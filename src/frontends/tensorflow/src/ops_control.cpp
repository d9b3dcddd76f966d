// Translators of calls and control flow over body graphs: a call is inlined; If becomes the
// core's If with both branches as bodies; While becomes a Loop whose body computes the next
// loop values and, from them, the condition of the next iteration.
#include <vector>

#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/if.hpp"
#include "quorvix/op/loop.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {
namespace {

// The function name a call or control-flow attribute holds.
std::string function_name(const Context& ctx, const std::string& attribute) {
    return ctx.get_attribute<std::string>(attribute);
}

OutputVector call(const Context& ctx) { return ctx.call_body(function_name(ctx, "f"), ctx.inputs()); }

// One Parameter per value, of its element type and rank (sizes left open: loop values may grow).
ParameterVector parameters_like(const OutputVector& values) {
    ParameterVector parameters;
    for (const auto& value : values) {
        const auto rank = value.get_partial_shape().rank();
        parameters.push_back(std::make_shared<op::v0::Parameter>(
            value.get_element_type(), rank.is_static() ? PartialShape::dynamic(rank) : PartialShape::dynamic()));
    }
    return parameters;
}

ResultVector results_of(const OutputVector& values) {
    ResultVector results;
    for (const auto& value : values)
        results.push_back(std::make_shared<op::v0::Result>(value));
    return results;
}

std::shared_ptr<Model> body_model(const Context& ctx, const std::string& name, const ParameterVector& parameters) {
    const OutputVector inputs(parameters.begin(), parameters.end());
    return std::make_shared<Model>(results_of(ctx.call_body(name, inputs)), parameters);
}

OutputVector if_op(const Context& ctx) {
    OutputVector args = ctx.inputs();
    const auto condition = args.front();
    args.erase(args.begin());
    const auto then_parameters = parameters_like(args), else_parameters = parameters_like(args);
    const auto then_body = body_model(ctx, function_name(ctx, "then_branch"), then_parameters);
    const auto else_body = body_model(ctx, function_name(ctx, "else_branch"), else_parameters);
    FRONT_END_OP_CONVERSION_CHECK(then_body->get_results().size() == else_body->get_results().size(), ctx.where(),
                                  ": the branches give different numbers of outputs");
    const auto node = std::make_shared<op::v8::If>(condition);
    node->set_then_body(then_body);
    node->set_else_body(else_body);
    for (size_t i = 0; i < args.size(); ++i)
        node->set_input(args[i], then_parameters[i], else_parameters[i]);
    OutputVector outputs;
    for (size_t k = 0; k < then_body->get_results().size(); ++k)
        outputs.push_back(node->set_output(then_body->get_results()[k], else_body->get_results()[k]));
    node->validate_and_infer_types();
    return outputs;
}

// A value that the body hands back unchanged (a recurrent layer's weights, the sequence it reads)
// is the same input on every iteration rather than a loop value: the body gives no result for it
// (a copy on every iteration), constants fed to it stay constants to the body's plan, and the
// While's value for it is the input itself.
OutputVector while_op(const Context& ctx) {
    const OutputVector initial = ctx.inputs();
    const std::string cond = function_name(ctx, "cond"), body = function_name(ctx, "body");
    const auto first_condition = ctx.call_body(cond, initial).at(0);
    const auto parameters = parameters_like(initial);
    const OutputVector next = ctx.call_body(body, OutputVector(parameters.begin(), parameters.end()));
    FRONT_END_OP_CONVERSION_CHECK(next.size() == initial.size(), ctx.where(), ": the body gives ", next.size(),
                                  " values for ", initial.size(), " loop values");
    std::vector<bool> invariant(initial.size());
    OutputVector carried;
    for (size_t i = 0; i < initial.size(); ++i) {
        invariant[i] = next[i] == parameters[i]->output(0);
        if (!invariant[i])
            carried.push_back(next[i]);
    }
    carried.push_back(ctx.call_body(cond, next).at(0));
    const auto results = results_of(carried);
    const auto loop = std::make_shared<op::v5::Loop>(op::v0::Constant::create(element::i64, Shape{}, {-1}),
                                                     first_condition);
    loop->set_function(std::make_shared<Model>(results, parameters));
    loop->set_special_body_ports({-1, static_cast<int64_t>(results.size() - 1)});
    for (size_t i = 0, r = 0; i < initial.size(); ++i) {
        if (invariant[i])
            loop->set_invariant_input(parameters[i], initial[i]);
        else
            loop->set_merged_input(parameters[i], initial[i], results[r++]);
    }
    OutputVector outputs;
    for (size_t i = 0, r = 0; i < initial.size(); ++i)
        outputs.push_back(invariant[i] ? initial[i] : loop->get_iter_value(results[r++], -1));
    loop->validate_and_infer_types();
    return outputs;
}

}  // namespace

void add_control(Translators& t) {
    t["PartitionedCall"] = call;
    t["StatefulPartitionedCall"] = call;
    t["If"] = if_op;
    t["StatelessIf"] = if_op;
    t["While"] = while_op;
    t["StatelessWhile"] = while_op;
}

}  // namespace qx::frontend::tensorflow
