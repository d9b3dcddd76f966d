// ConvertSequenceToTensorIterator: each recurrent sequence becomes one TensorIterator per
// direction whose body runs the matching cell once per step (docs/passes.md tells what the
// rewritten graph computes). The rewrite only builds new nodes and then replaces the sequence,
// so a failure while building leaves the model as it was.
#include "quorvix/pass/convert_sequence_to_tensor_iterator.hpp"

#include <functional>
#include <optional>

#include "quorvix/base/except.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/gru_cell.hpp"
#include "quorvix/op/gru_sequence.hpp"
#include "quorvix/op/less.hpp"
#include "quorvix/op/lstm_cell.hpp"
#include "quorvix/op/lstm_sequence.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/reverse_sequence.hpp"
#include "quorvix/op/rnn_cell.hpp"
#include "quorvix/op/rnn_sequence.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/tensor_iterator.hpp"
#include "quorvix/op/unsqueeze.hpp"

namespace qx::pass {

namespace {

using Direction = op::RecurrentSequenceDirection;
using CellFactory = std::function<std::shared_ptr<Node>(const OutputVector&)>;

// What the rewrite needs to know of one sequence. Its inputs are X, the initial states, the
// sequence lengths, then the weights (W, R, B and v0's optional P); the cell takes the same
// inputs without the lengths, for one step and one direction.
struct Recipe {
    size_t states = 1;  // hidden state, and the cell state of an LSTM
    size_t lengths = 2;  // index of the sequence lengths
    Direction direction = Direction::FORWARD;
    CellFactory make_cell;
};

std::optional<Recipe> recipe_of(const std::shared_ptr<Node>& node) {
    if (const auto seq = as_type_ptr<op::v5::RNNSequence>(node))
        return Recipe{1, 2, seq->get_direction(), [seq](const OutputVector& in) {
                          return std::make_shared<op::v0::RNNCell>(in, seq->get_hidden_size(), seq->get_activations(),
                                                                   seq->get_activations_alpha(),
                                                                   seq->get_activations_beta(), seq->get_clip());
                      }};
    if (const auto seq = as_type_ptr<op::v5::GRUSequence>(node))
        return Recipe{1, 2, seq->get_direction(), [seq](const OutputVector& in) {
                          return std::make_shared<op::v3::GRUCell>(
                              in, seq->get_hidden_size(), seq->get_activations(), seq->get_activations_alpha(),
                              seq->get_activations_beta(), seq->get_clip(), seq->get_linear_before_reset());
                      }};
    if (const auto seq = as_type_ptr<op::v5::LSTMSequence>(node))
        return Recipe{2, 3, seq->get_direction(), [seq](const OutputVector& in) {
                          return std::make_shared<op::v4::LSTMCell>(in, seq->get_hidden_size(), seq->get_activations(),
                                                                    seq->get_activations_alpha(),
                                                                    seq->get_activations_beta(), seq->get_clip());
                      }};
    if (const auto seq = as_type_ptr<op::v0::LSTMSequence>(node))
        return Recipe{2, 3, seq->get_direction(), [seq](const OutputVector& in) {
                          return std::make_shared<op::v0::LSTMCell>(
                              in, seq->get_hidden_size(), seq->get_weights_format(), seq->get_activations(),
                              seq->get_activations_alpha(), seq->get_activations_beta(), seq->get_clip(),
                              seq->get_input_forget());
                      }};
    return std::nullopt;
}

Output<Node> i64_constant(const Shape& shape, const std::vector<int64_t>& values) {
    return std::make_shared<op::v0::Constant>(element::i64, shape, values)->output(0);
}

std::shared_ptr<op::v0::Parameter> parameter_like(const Output<Node>& value) {
    return std::make_shared<op::v0::Parameter>(value.get_element_type(), value.get_partial_shape());
}

// One step of one direction. Parameters: the step's X [batch, 1, input], the cell's inputs after
// X (states, then weights), the sequence lengths as i64 [batch, 1], the step number. Results: the
// step's Y [batch, 1, hidden], the states, the next step number.
struct StepBody {
    ParameterVector params;
    OutputVector results;
};

StepBody step_body(const Recipe& recipe, const Output<Node>& x, const OutputVector& inputs,
                   const Output<Node>& limits) {
    PartialShape step_shape = x.get_partial_shape();
    if (step_shape.rank().is_static())
        step_shape[1] = 1;
    const auto x_step = std::make_shared<op::v0::Parameter>(x.get_element_type(), step_shape);
    StepBody body{{x_step}, {}};
    OutputVector cell_inputs{std::make_shared<op::v0::Squeeze>(x_step, i64_constant({1}, {1}))};
    for (const auto& input : inputs) {
        body.params.push_back(parameter_like(input));
        cell_inputs.push_back(body.params.back());
    }
    const auto limit = parameter_like(limits);
    const auto step = std::make_shared<op::v0::Parameter>(element::i64, PartialShape{});
    body.params.insert(body.params.end(), {limit, step});

    // A row whose length is reached keeps its states and gives zeros.
    const auto cell = recipe.make_cell(cell_inputs);
    const auto running = std::make_shared<op::v1::Less>(step, limit);
    const auto zero = std::make_shared<op::v0::Constant>(x.get_element_type(), Shape{}, 0);
    const auto y = std::make_shared<op::v1::Select>(running, cell->output(0), zero);
    body.results.push_back(std::make_shared<op::v0::Unsqueeze>(y, i64_constant({1}, {1})));
    for (size_t s = 0; s < recipe.states; ++s)
        body.results.push_back(std::make_shared<op::v1::Select>(running, cell->output(s), cell_inputs[1 + s]));
    body.results.push_back(std::make_shared<op::v1::Add>(step, i64_constant({}, {1})));
    return body;
}

// The iterator of one direction over `x` (reversed already for the reverse direction), `inputs`
// and `limits` as step_body takes them. Returns Y [batch, steps, hidden] and the final states.
OutputVector iterate(const Recipe& recipe, const Output<Node>& x, const OutputVector& inputs,
                     const Output<Node>& limits, const std::string& name) {
    const auto [params, results] = step_body(recipe, x, inputs, limits);
    const auto ti = std::make_shared<op::v0::TensorIterator>();
    ti->set_friendly_name(name);
    ti->set_body(std::make_shared<Model>(results, params));
    ti->set_sliced_input(params[0], x, 0, 1, 1, -1, 1);
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (i < recipe.states)
            ti->set_merged_input(params[1 + i], inputs[i], results[1 + i]);
        else
            ti->set_invariant_input(params[1 + i], inputs[i]);
    }
    ti->set_invariant_input(params[inputs.size() + 1], limits);
    ti->set_merged_input(params.back(), i64_constant({}, {0}), results.back());
    OutputVector outputs{ti->get_concatenated_slices(results[0], 0, 1, 1, -1, 1)};
    for (size_t s = 0; s < recipe.states; ++s)
        outputs.push_back(ti->get_iter_value(results[1 + s], -1));
    ti->validate_and_infer_types();
    return outputs;
}

// The sequence's outputs from the iterators of its directions: Y [batch, D, steps, hidden] and
// the states [batch, D, hidden], directions joined on axis 1.
OutputVector rewrite(const Node& seq, const Recipe& recipe) {
    const Output<Node> x = seq.input_value(0);
    const Output<Node> lengths = seq.input_value(recipe.lengths);
    Output<Node> limits = lengths;
    if (limits.get_element_type() != element::i64)
        limits = std::make_shared<op::v0::Convert>(limits, element::i64);
    limits = std::make_shared<op::v0::Unsqueeze>(limits, i64_constant({1}, {1}));

    std::vector<Direction> directions{recipe.direction};
    if (recipe.direction == Direction::BIDIRECTIONAL)
        directions = {Direction::FORWARD, Direction::REVERSE};
    std::vector<OutputVector> per_output(1 + recipe.states);
    for (size_t d = 0; d < directions.size(); ++d) {
        // States carry the direction on axis 1, the weights on axis 0.
        OutputVector inputs;
        for (size_t i = 1; i < seq.get_input_size(); ++i) {
            if (i == recipe.lengths)
                continue;
            const int64_t axis = i < recipe.lengths ? 1 : 0;
            inputs.push_back(std::make_shared<op::v8::Gather>(seq.input_value(i), i64_constant({}, {int64_t(d)}),
                                                              i64_constant({}, {axis})));
        }
        const bool reverse = directions[d] == Direction::REVERSE;
        const std::string name = seq.get_friendly_name() + (reverse ? "/reverse" : "/forward");
        OutputVector outputs = iterate(recipe, reverse ? std::make_shared<op::v0::ReverseSequence>(x, lengths) : x,
                                       inputs, limits, name);
        if (reverse)
            outputs[0] = std::make_shared<op::v0::ReverseSequence>(outputs[0], lengths);
        for (size_t o = 0; o < outputs.size(); ++o)
            per_output[o].push_back(std::make_shared<op::v0::Unsqueeze>(outputs[o], i64_constant({1}, {1})));
    }
    OutputVector values;
    for (const auto& parts : per_output)
        values.push_back(parts.size() == 1 ? parts[0] : std::make_shared<op::v0::Concat>(parts, 1)->output(0));
    return values;
}

bool convert_sequences(Model& model) {
    bool changed = false;
    for (const auto& node : model.get_ordered_ops()) {
        if (const auto multi = as_type_ptr<op::util::MultiSubGraphOp>(node)) {
            for (size_t b = 0; b < multi->get_internal_subgraphs_size(); ++b)
                if (const auto& body = multi->get_function(b))
                    changed = convert_sequences(*body) || changed;
            continue;
        }
        const auto recipe = recipe_of(node);
        if (!recipe)
            continue;
        const OutputVector values = rewrite(*node, *recipe);
        for (size_t i = 0; i < values.size(); ++i) {
            const auto& producer = values[i].get_node_shared_ptr();
            producer->set_friendly_name(node->get_friendly_name() + "." + std::to_string(i));
            producer->get_rt_info() = node->get_rt_info();
        }
        replace_node(node, values);
        changed = true;
    }
    return changed;
}

}  // namespace

ConvertSequenceToTensorIterator::~ConvertSequenceToTensorIterator() = default;

bool ConvertSequenceToTensorIterator::run_on_model(const std::shared_ptr<Model>& model) {
    QX_ASSERT(model, "ConvertSequenceToTensorIterator: no model to transform");
    const bool changed = convert_sequences(*model);
    if (changed)
        model->validate_nodes_and_infer_types();
    return changed;
}

}  // namespace qx::pass
