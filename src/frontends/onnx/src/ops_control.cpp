// Translators of the control-flow operators If, Loop and Scan onto the core's If, Loop and
// TensorIterator. Their graph attributes become body models; values a body reads from the
// enclosing graph enter the operation as invariant inputs. An If whose condition folds to a
// constant while converting becomes the branch it takes.
#include <algorithm>
#include <functional>

#include "ops_helpers.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/if.hpp"
#include "quorvix/op/loop.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/tensor_iterator.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "sequence.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

using ParameterPtr = std::shared_ptr<op::v0::Parameter>;

// A body parameter standing for its own graph input.
std::pair<ParameterPtr, Output<Node>> plain(const element::Type& type, const PartialShape& shape) {
    auto parameter = std::make_shared<op::v0::Parameter>(type, shape);
    return {parameter, parameter->output(0)};
}

// A parameter for a value carried from one iteration to the next: the type of its first value,
// the shape the body declares, else only the first value's rank (later iterations may differ).
std::pair<ParameterPtr, Output<Node>> carried(const qx_onnx::ValueInfoProto& info, const Output<Node>& first) {
    auto [type, shape] = declared_type(info);
    if (first.get_element_type().is_static())
        type = first.get_element_type();
    if (shape.rank().is_dynamic() && first.get_partial_shape().rank().is_static())
        shape = PartialShape::dynamic(first.get_partial_shape().rank());
    return plain(type, shape);
}

// The branch a condition known while converting picks, inlined: its outer values take the place
// of its parameters, so the other branch is never converted (it may not even fit the inputs).
OutputVector taken_branch(const NodeContext& ctx, bool condition) {
    return inlined(ctx.convert_body(condition ? "then_branch" : "else_branch", {}), {});
}

OutputVector if_op(const NodeContext& ctx) {
    if (const auto condition = util::get_constant_from_source(ctx.input(0))) {
        const auto values = condition->cast_vector<char>();
        FRONT_END_OP_CONVERSION_CHECK(values.size() == 1, ctx.where(), ": the condition holds ", values.size(),
                                      " values, not one");
        return taken_branch(ctx, values[0] != 0);
    }
    const Body then_body = ctx.convert_body("then_branch", {});
    const Body else_body = ctx.convert_body("else_branch", {});
    const auto& then_results = then_body.model->get_results();
    const auto& else_results = else_body.model->get_results();
    FRONT_END_OP_CONVERSION_CHECK(then_results.size() == else_results.size(), ctx.where(), ": the branches give ",
                                  then_results.size(), " and ", else_results.size(), " outputs");
    auto node = std::make_shared<op::v8::If>(ctx.input(0));
    node->set_then_body(then_body.model);
    node->set_else_body(else_body.model);
    frontend::set_outer_inputs(*node, then_body, else_body);
    OutputVector outputs;
    for (size_t i = 0; i < then_results.size(); ++i)
        outputs.push_back(node->set_output(then_results[i], else_results[i]));
    node->validate_and_infer_types();
    return outputs;
}

// How many times the nodes of `graph`, and of the graphs nested in them, read `name`.
int reads_of(const qx_onnx::GraphProto& graph, const std::string& name) {
    int reads = 0;
    for (const auto& node : graph.node()) {
        reads += static_cast<int>(std::count(node.input().begin(), node.input().end(), name));
        for (const auto& attribute : node.attribute()) {
            if (attribute.has_g())
                reads += reads_of(attribute.g(), name);
            for (const auto& nested : attribute.graphs())
                reads += reads_of(nested, name);
        }
    }
    return reads;
}

// Whether the body only appends to the sequence it carries in slot `i`: the carried value's one
// reader is a SequenceInsert without position whose result, read by nothing else and given out
// once, is what the body carries on. Such a sequence grows by one element per iteration, so the
// loop can collect the elements as a scan output instead of carrying a value whose length changes.
bool appends_only(const qx_onnx::GraphProto& body, size_t i) {
    const std::string& carried_in = body.input(static_cast<int>(i + 2)).name();
    const std::string& carried_out = body.output(static_cast<int>(i + 1)).name();
    const auto given_out = [&](const std::string& name) {
        return std::count_if(body.output().begin(), body.output().end(),
                             [&](const qx_onnx::ValueInfoProto& output) { return output.name() == name; });
    };
    if (reads_of(body, carried_in) != 1 || reads_of(body, carried_out) != 0 || given_out(carried_in) != 0 ||
        given_out(carried_out) != 1)
        return false;
    const auto& nodes = body.node();
    return std::any_of(nodes.begin(), nodes.end(), [&](const qx_onnx::NodeProto& node) {
        return node.op_type() == "SequenceInsert" && node.domain().empty() && node.input_size() >= 2 &&
               node.input(0) == carried_in && (node.input_size() == 2 || node.input(2).empty()) &&
               node.output_size() == 1 && node.output(0) == carried_out;
    });
}

// The sequence a loop gives for an appended-to carried sequence: its first value, then the
// elements the iterations appended (stacked by the loop).
Output<Node> appended_sequence(const Output<Node>& first, const Output<Node>& appended) {
    const auto composite = as_composite(first);
    if (composite && composite->get_input_size() == 0)
        return appended;
    const Output<Node> stack = composite ? composite->stacked() : first;
    return std::make_shared<op::v0::Concat>(OutputVector{stack, appended}, 0);
}

// The first value of a carried sequence; an empty one of unknown elements takes the element
// shape the body declares, so that it can be stacked.
Output<Node> first_value(const qx_onnx::ValueInfoProto& info, const Output<Node>& value) {
    const auto composite = as_composite(value);
    if (!composite || composite->get_input_size() > 0 || composite->element_shape().rank().is_static())
        return value;
    PartialShape shape = declared_type(info).second;
    if (shape.rank().is_dynamic() || shape.rank().get_length() == 0)
        return value;
    shape.erase(shape.begin());
    return std::make_shared<CompositeValue>(composite->kind(), OutputVector{}, composite->type(), shape);
}

// Body inputs (iteration number, condition, carried values...); body outputs (condition,
// carried values..., scan outputs... stacked along a new first axis). A carried sequence the
// body only appends to starts empty in every iteration and becomes a scan output of the
// appended elements (appends_only).
OutputVector loop(const NodeContext& ctx) {
    const auto& graph = ctx.get_graph("body");
    const size_t carried_count = ctx.input_size() > 2 ? ctx.input_size() - 2 : 0;
    FRONT_END_OP_CONVERSION_CHECK(graph.input_size() == static_cast<int>(carried_count + 2) &&
                                      graph.output_size() >= static_cast<int>(carried_count + 1),
                                  ctx.where(), ": the body must take ", carried_count + 2, " inputs and give at least ",
                                  carried_count + 1, " outputs");
    const Output<Node> trip = ctx.has_input(0) ? ctx.input(0) : i64_scalar(-1);
    const Output<Node> condition = ctx.has_input(1) ? ctx.input(1)
        : std::make_shared<op::v0::Constant>(element::boolean, Shape{}, std::vector<char>{1})->output(0);
    BodyInputs inputs{plain(element::i64, PartialShape{}), plain(element::boolean, PartialShape{})};
    OutputVector firsts;
    std::vector<bool> appended(carried_count, false);
    for (size_t i = 0; i < carried_count; ++i) {
        const auto& info = graph.input(static_cast<int>(i + 2));
        firsts.push_back(first_value(info, ctx.input(i + 2)));
        const auto composite = as_composite(firsts[i]);
        appended[i] = (!composite || composite->kind() == CompositeValue::Kind::sequence) && appends_only(graph, i);
        inputs.push_back(carried(info, firsts[i]));
        if (appended[i])
            inputs.back().second = std::make_shared<CompositeValue>(CompositeValue::Kind::sequence, OutputVector{},
                                                                    firsts[i].get_element_type(),
                                                                    PartialShape::dynamic());
    }
    const Body body = ctx.convert_body("body", inputs);
    const ResultVector results = body.model->get_results();  // outputs below add results
    for (size_t i = 0; i < carried_count; ++i)
        if (appended[i])
            body.model->remove_parameter(inputs[i + 2].first);
    const auto own_inputs = static_cast<size_t>(std::count(appended.begin(), appended.end(), false)) + 2;

    auto node = std::make_shared<op::v5::Loop>(trip, condition);
    node->set_function(body.model);
    node->set_special_body_ports({0, 0});
    node->set_merged_input(inputs[1].first, condition, results[0]);
    for (size_t i = 0; i < carried_count; ++i)
        if (!appended[i])
            node->set_merged_input(inputs[i + 2].first, firsts[i], results[i + 1]);
    frontend::set_outer_inputs(*node, body, own_inputs);
    OutputVector outputs;
    for (size_t i = 0; i < carried_count; ++i)
        outputs.push_back(appended[i] ? appended_sequence(firsts[i], node->get_concatenated_slices(
                                                                                 results[i + 1], 0, 1, 1, -1, 0))
                                      : node->get_iter_value(results[i + 1], -1));
    for (size_t i = carried_count + 1; i < results.size(); ++i) {
        const auto stacked = std::make_shared<op::v0::Unsqueeze>(results[i]->input_value(0), i64_const({0}));
        outputs.push_back(node->get_concatenated_slices(stacked, 0, 1, 1, -1, 0));
    }
    node->validate_and_infer_types();
    return outputs;
}

// Where a scanned axis starts, steps and ends: forwards or (direction 1) backwards.
struct Walk {
    int64_t start, stride, end;
};
Walk walk(int64_t direction) { return direction == 0 ? Walk{0, 1, -1} : Walk{-1, -1, 0}; }

struct ScanAxes {
    std::vector<int64_t> input_axes, input_directions, output_axes, output_directions;
};
// What an outer value read by a body becomes where the scan runs.
using OuterFeed = std::function<Output<Node>(const Output<Node>&)>;

// One TensorIterator over the "body" graph. Body inputs: state values..., one slice of each
// scanned input without the scanned axis; body outputs: state values..., scan outputs stacked
// along their axes.
OutputVector scan_loop(const NodeContext& ctx,
                       const OutputVector& states,
                       const OutputVector& scanned,
                       const ScanAxes& spec,
                       const OuterFeed& feed_outer) {
    const auto& graph = ctx.get_graph("body");
    BodyInputs inputs;
    for (size_t i = 0; i < states.size(); ++i)
        inputs.push_back(carried(graph.input(static_cast<int>(i)), states[i]));
    std::vector<int64_t> axes;
    for (size_t i = 0; i < scanned.size(); ++i) {
        const int64_t axis = normalized_axis(ctx, spec.input_axes[i], scanned[i].get_partial_shape().rank());
        PartialShape slice = scanned[i].get_partial_shape();
        if (slice.rank().is_static())
            slice[axis] = 1;
        auto parameter = std::make_shared<op::v0::Parameter>(scanned[i].get_element_type(), slice);
        inputs.emplace_back(parameter, std::make_shared<op::v0::Squeeze>(parameter, i64_const({axis}))->output(0));
        axes.push_back(axis);
    }
    const Body body = ctx.convert_body("body", inputs);
    const ResultVector results = body.model->get_results();  // outputs below add results

    auto node = std::make_shared<op::v0::TensorIterator>();
    node->set_body(body.model);
    for (size_t i = 0; i < states.size(); ++i)
        node->set_merged_input(inputs[i].first, states[i], results[i]);
    for (size_t i = 0; i < scanned.size(); ++i) {
        const Walk w = walk(spec.input_directions[i]);
        node->set_sliced_input(inputs[states.size() + i].first, scanned[i], w.start, w.stride, 1, w.end, axes[i]);
    }
    const auto& parameters = body.model->get_parameters();
    for (size_t i = 0; i < body.outer.size(); ++i)
        node->set_invariant_input(parameters.at(inputs.size() + i), feed_outer(body.outer[i]));
    OutputVector outputs;
    for (size_t i = 0; i < states.size(); ++i)
        outputs.push_back(node->get_iter_value(results[i], -1));
    for (size_t k = 0; k + states.size() < results.size(); ++k) {
        const auto& value = results[states.size() + k]->input_value(0);
        const auto rank = value.get_partial_shape().rank();
        const int64_t axis = normalized_axis(ctx, spec.output_axes[k], rank.is_static() ? rank + 1 : rank);
        const auto stacked = std::make_shared<op::v0::Unsqueeze>(value, i64_const({axis}));
        const Walk w = walk(spec.output_directions[k]);
        outputs.push_back(node->get_concatenated_slices(stacked, w.start, w.stride, 1, w.end, axis));
    }
    node->validate_and_infer_types();
    return outputs;
}

// Checks the attribute lists against the inputs and the body.
void check_scan(const NodeContext& ctx, size_t states, size_t scanned, const ScanAxes& spec) {
    const auto& graph = ctx.get_graph("body");
    const auto scan_outputs = static_cast<size_t>(std::max(graph.output_size() - static_cast<int>(states), 0));
    FRONT_END_OP_CONVERSION_CHECK(
        spec.input_axes.size() == scanned && spec.input_directions.size() == scanned &&
            spec.output_axes.size() == scan_outputs && spec.output_directions.size() == scan_outputs &&
            graph.input_size() == static_cast<int>(states + scanned) && graph.output_size() >= static_cast<int>(states),
        ctx.where(), ": the body and the axis and direction lists do not match the inputs");
    for (const auto* directions : {&spec.input_directions, &spec.output_directions})
        for (const auto direction : *directions)
            FRONT_END_OP_CONVERSION_CHECK(direction == 0 || direction == 1, ctx.where(), ": the direction ", direction,
                                          " is neither 0 nor 1");
}

size_t scanned_count(const NodeContext& ctx, size_t inputs) {
    const auto scanned = ctx.get_int("num_scan_inputs", 0);
    FRONT_END_OP_CONVERSION_CHECK(scanned >= 1 && static_cast<size_t>(scanned) <= inputs, ctx.where(),
                                  ": num_scan_inputs is ", scanned, " for ", inputs, " inputs");
    return static_cast<size_t>(scanned);
}

// Before operator set 9 every input has a leading batch axis and the body sees one batch item
// at a time: a TensorIterator over the batch runs the scan of each item.
OutputVector scan_v1(const NodeContext& ctx) {
    FRONT_END_OP_CONVERSION_CHECK(ctx.input_size() >= 2, ctx.where(), " needs inputs to scan");
    FRONT_END_OP_CONVERSION_CHECK(!ctx.has_input(0), ctx.where(), ": sequence_lens is not supported");
    const size_t scanned = scanned_count(ctx, ctx.input_size() - 1);
    const size_t states = ctx.input_size() - 1 - scanned;
    const auto outputs = static_cast<size_t>(std::max(ctx.get_graph("body").output_size() - static_cast<int>(states), 0));
    const ScanAxes spec{std::vector<int64_t>(scanned, 0), ctx.get_ints("directions", std::vector<int64_t>(scanned, 0)),
                        std::vector<int64_t>(outputs, 0), std::vector<int64_t>(outputs, 0)};
    check_scan(ctx, states, scanned, spec);

    ParameterVector items;
    OutputVector item_states, item_scanned;
    for (size_t i = 1; i < ctx.input_size(); ++i) {
        const auto& value = ctx.input(i);
        PartialShape item = value.get_partial_shape();
        FRONT_END_OP_CONVERSION_CHECK(item.rank().is_dynamic() || item.rank().get_length() >= 1, ctx.where(),
                                      ": the input ", i, " has no batch axis");
        if (item.rank().is_static())
            item[0] = 1;
        items.push_back(std::make_shared<op::v0::Parameter>(value.get_element_type(), item));
        const auto squeezed = std::make_shared<op::v0::Squeeze>(items.back(), i64_const({0}));
        (i <= states ? item_states : item_scanned).push_back(squeezed);
    }
    frontend::BodyScope batch_scope;  // the outer values the scan's body reads, fed per batch item
    const OutputVector per_item = scan_loop(ctx, item_states, item_scanned, spec, [&](const Output<Node>& value) {
        return batch_scope.outer_value(value);
    });
    ResultVector results;
    for (const auto& value : per_item)
        results.push_back(std::make_shared<op::v0::Result>(std::make_shared<op::v0::Unsqueeze>(value, i64_const({0}))));
    const Body batch_body = batch_scope.make_body(items, results);

    auto batch = std::make_shared<op::v0::TensorIterator>();
    batch->set_body(batch_body.model);
    for (size_t i = 0; i < items.size(); ++i)
        batch->set_sliced_input(items[i], ctx.input(i + 1), 0, 1, 1, -1, 0);
    frontend::set_outer_inputs(*batch, batch_body, items.size());
    OutputVector batched;
    for (const auto& result : results)
        batched.push_back(batch->get_concatenated_slices(result->input_value(0), 0, 1, 1, -1, 0));
    batch->validate_and_infer_types();
    return batched;
}

OutputVector scan_v9(const NodeContext& ctx) {
    const size_t scanned = scanned_count(ctx, ctx.input_size());
    const size_t states = ctx.input_size() - scanned;
    const auto outputs = static_cast<size_t>(std::max(ctx.get_graph("body").output_size() - static_cast<int>(states), 0));
    const ScanAxes spec{ctx.get_ints("scan_input_axes", std::vector<int64_t>(scanned, 0)),
                        ctx.get_ints("scan_input_directions", std::vector<int64_t>(scanned, 0)),
                        ctx.get_ints("scan_output_axes", std::vector<int64_t>(outputs, 0)),
                        ctx.get_ints("scan_output_directions", std::vector<int64_t>(outputs, 0))};
    check_scan(ctx, states, scanned, spec);
    OutputVector state_values, scanned_values;
    for (size_t i = 0; i < ctx.input_size(); ++i)
        (i < states ? state_values : scanned_values).push_back(ctx.input(i));
    return scan_loop(ctx, state_values, scanned_values, spec, [](const Output<Node>& value) { return value; });
}

}  // namespace

void add_control_translators(TranslatorTable& table) {
    table.add("If", 1, if_op);
    table.add("Loop", 1, loop);
    table.add("Scan", 1, scan_v1);
    table.add("Scan", 9, scan_v9);
}

}  // namespace qx::onnx_fe
