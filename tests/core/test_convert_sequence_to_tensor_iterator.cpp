// ConvertSequenceToTensorIterator: the rewritten model, run on the CPU device, gives the numbers
// of the sequence operations' own evaluate (the oracle here; tests/python checks models exported
// from torch against onnxruntime), for every family, direction and cell attribute, with
// sequence lengths that stop rows early; names move to the new values; a model without
// sequences is left alone.
#include <gtest/gtest.h>

#include <set>

#include "quorvix/op/gru_sequence.hpp"
#include "quorvix/op/lstm_sequence.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/rnn_sequence.hpp"
#include "quorvix/op/tensor_iterator.hpp"
#include "quorvix/pass/convert_sequence_to_tensor_iterator.hpp"
#include "quorvix/pass/manager.hpp"
#include "test_runtime_util.hpp"

using namespace qx;
using Direction = op::RecurrentSequenceDirection;

namespace {

// kSteps is 4, which matches the full-length rows {4, 4, 4} used below.
constexpr size_t kBatch = 3, kSteps = 4, kInput = 2, kHidden = 3;

// The instantiations fill these fields by position, so inserting a field shifts the meaning of
// every listed case.
struct Case {
    std::string name;
    std::string family;  // "rnn", "gru", "lstm" (v5) or "lstm0" (v0, with peepholes)
    Direction direction;
    std::vector<std::string> activations = {};  // empty: the operation's defaults
    std::vector<float> alpha = {}, beta = {};
    float clip = 0.0f;
    bool linear_before_reset = false;      // GRU
    bool input_forget = false;             // v0 LSTM
    op::LSTMWeightsFormat format = op::LSTMWeightsFormat::FICO;
    bool dynamic = false;                  // batch and steps unknown until the run
};

// Lets gtest print a failing parameter by its case name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Gate count per family: RNN 1, GRU 3, LSTM 4; W, R and B have gates × kHidden rows.
size_t gates(const std::string& family) {
    return family == "rnn" ? 1 : family == "gru" ? 3 : 4;
}

bool is_lstm(const Case& c) {
    return c.family.starts_with("lstm");
}

// Parameters X, H0, (C0), lengths (i32); constant weights. Outputs named "y", "ho", "co".
std::shared_ptr<Model> sequence_model(const Case& c) {
    // A bidirectional sequence stacks both directions on axis 1 of the states and along the first
    // axis of the weights.
    const size_t dirs = c.direction == Direction::BIDIRECTIONAL ? 2 : 1;
    const Dimension batch = c.dynamic ? Dimension::dynamic() : Dimension(kBatch);
    const Dimension steps = c.dynamic ? Dimension::dynamic() : Dimension(kSteps);
    const size_t g = gates(c.family) * kHidden;
    ParameterVector params{test::named_input({batch, steps, kInput}, "x"),
                           test::named_input({batch, Dimension(dirs), kHidden}, "h0")};
    if (is_lstm(c))
        params.push_back(test::named_input({batch, Dimension(dirs), kHidden}, "c0"));
    // The lengths parameter is the last one and carries no name, unlike x, h0 and c0.
    params.push_back(std::make_shared<op::v0::Parameter>(element::i32, PartialShape{batch}));
    OutputVector in(params.begin(), params.end());
    in.push_back(test::weights({dirs, g, kInput}, 11));
    in.push_back(test::weights({dirs, g, kHidden}, 12));
    // With linear_before_reset, the GRU bias takes kHidden extra rows: 3 × 3 + 3 = 12 here.
    in.push_back(test::weights({dirs, c.linear_before_reset ? g + kHidden : g}, 13));
    // Only the v0 LSTM takes a peephole input, with 3 × kHidden values per direction.
    if (c.family == "lstm0")
        in.push_back(test::weights({dirs, 3 * kHidden}, 14));

    // Built empty, given its attributes, then its inputs: one validation sees them all.
    std::shared_ptr<op::util::RNNCellBase> seq;
    if (c.family == "rnn") {
        // The v5 RNN and v5 LSTM get their direction in the type checks further down, while GRU
        // and v0 LSTM set it in their own branches.
        seq = std::make_shared<op::v5::RNNSequence>();
    } else if (c.family == "gru") {
        auto gru = std::make_shared<op::v5::GRUSequence>();
        gru->set_direction(c.direction);
        gru->set_linear_before_reset(c.linear_before_reset);
        seq = gru;
    } else if (c.family == "lstm") {
        seq = std::make_shared<op::v5::LSTMSequence>();
    } else {
        auto lstm0 = std::make_shared<op::v0::LSTMSequence>();
        lstm0->set_direction(c.direction);
        lstm0->set_weights_format(c.format);
        lstm0->set_input_forget(c.input_forget);
        seq = lstm0;
    }
    if (const auto rnn = as_type_ptr<op::v5::RNNSequence>(seq))
        rnn->set_direction(c.direction);
    if (const auto lstm = as_type_ptr<op::v5::LSTMSequence>(seq))
        lstm->set_direction(c.direction);
    seq->set_hidden_size(kHidden);
    // Alpha, beta and clip are always set, but activations are set only when the case lists some,
    // so an empty list keeps the defaults.
    if (!c.activations.empty())
        seq->set_activations(c.activations);
    seq->set_activations_alpha(c.alpha);
    seq->set_activations_beta(c.beta);
    seq->set_clip(c.clip);
    seq->set_arguments(in);
    seq->validate_and_infer_types();
    seq->set_friendly_name("seq");
    const std::vector<std::string> names{"y", "ho", "co"};
    // Only as many names are used as the sequence has outputs; "co" goes unused when there are
    // fewer than three.
    for (size_t i = 0; i < seq->get_output_size(); ++i)
        test::name_output(seq->output(i), names[i]);
    return std::make_shared<Model>(seq->outputs(), params);
}

TensorVector sequence_inputs(const Case& c, const std::vector<int32_t>& lengths) {
    const size_t dirs = c.direction == Direction::BIDIRECTIONAL ? 2 : 1;
    // The fixed seeds keep the random inputs the same on every run.
    TensorVector inputs{test::random_f32({kBatch, kSteps, kInput}, 1), test::random_f32({kBatch, dirs, kHidden}, 2)};
    if (is_lstm(c))
        inputs.push_back(test::random_f32({kBatch, dirs, kHidden}, 3));
    Tensor l(element::i32, Shape{kBatch});
    // `lengths` must hold kBatch values to fill the tensor.
    std::copy(lengths.begin(), lengths.end(), l.data<int32_t>());
    inputs.push_back(l);
    return inputs;
}

// Counts ops by type name, to show that a sequence type is gone or that an iterator is present.
size_t count_of(const Model& model, const std::string& type) {
    const auto ops = model.get_ordered_ops();
    return std::count_if(ops.begin(), ops.end(), [&](const auto& n) { return n->get_type_name() == type; });
}

class SequenceRewrite : public testing::TestWithParam<Case> {};

TEST_P(SequenceRewrite, GivesTheSequenceNumbersOnTheCpuDevice) {
    const Case& c = GetParam();
    const auto original = sequence_model(c);
    // The pass runs on a clone, so `original` stays untouched as the reference.
    const auto model = original->clone();
    pass::Manager manager;
    manager.register_pass<pass::ConvertSequenceToTensorIterator>();
    ASSERT_TRUE(manager.run_passes(model));

    // The sequence type name is read from the node feeding the first result, so the check holds
    // for every family.
    const std::string seq_type = original->get_results()[0]->get_input_node_ptr(0)->get_type_name();
    EXPECT_EQ(count_of(*model, seq_type), 0u);
    std::set<std::string> iterators;
    for (const auto& node : model->get_ordered_ops())
        if (is_type<op::v0::TensorIterator>(node))
            iterators.insert(node->get_friendly_name());
    // Indexed by the direction's integer value, so the entries must follow the enum order:
    // forward, reverse, then both.
    const std::set<std::string> by_direction[] = {{"seq/forward"}, {"seq/reverse"}, {"seq/forward", "seq/reverse"}};
    // Each iterator's name is the sequence's friendly name "seq" plus its direction.
    EXPECT_EQ(iterators, by_direction[static_cast<int>(c.direction)]);
    for (size_t i = 0; i < model->get_output_size(); ++i) {
        // Tensor names must move from the removed sequence outputs to the values that replace
        // them.
        EXPECT_EQ(model->output(i).get_names(), original->output(i).get_names());
        EXPECT_EQ(model->output(i).get_partial_shape(), original->output(i).get_partial_shape());
    }

    auto compiled = Core().compile_model(model, "CPU");
    auto request = compiled.create_infer_request();
    // Full rows, a row stopped early, an empty row.
    for (const auto& lengths : {std::vector<int32_t>{4, 4, 4}, std::vector<int32_t>{4, 2, 0}}) {
        const TensorVector inputs = sequence_inputs(c, lengths);
        // The reference evaluates the original sequence op itself, which serves as the oracle.
        const TensorVector expected = test::reference(*original, inputs);
        for (size_t i = 0; i < inputs.size(); ++i)
            request.set_input_tensor(i, inputs[i]);
        request.infer();
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("output " + std::to_string(i));
            test::expect_close(request.get_output_tensor(i), expected[i]);
        }
    }
}

const Direction fwd = Direction::FORWARD, rev = Direction::REVERSE, bi = Direction::BIDIRECTIONAL;

INSTANTIATE_TEST_SUITE_P(
    Families, SequenceRewrite,
    testing::Values(Case{"rnn_forward", "rnn", fwd},
                    Case{"rnn_reverse_relu_clip", "rnn", rev, {"relu"}, {}, {}, 0.5f},
                    Case{"rnn_bidirectional_dynamic", "rnn", bi, {}, {}, {}, 0.0f, false, false, {}, true},
                    Case{"gru_forward", "gru", fwd},
                    Case{"gru_bidirectional_linear_before_reset", "gru", bi, {}, {}, {}, 0.0f, true},
                    Case{"gru_reverse_scaled", "gru", rev, {"hardsigmoid", "scaledtanh"}, {0.3f, 1.5f}, {0.4f, 0.8f}},
                    Case{"lstm_forward_dynamic", "lstm", fwd, {}, {}, {}, 0.0f, false, false, {}, true},
                    Case{"lstm_bidirectional_clip", "lstm", bi, {}, {}, {}, 0.7f},
                    Case{"lstm_reverse_activations", "lstm", rev, {"sigmoid", "relu", "softsign"}},
                    Case{"lstm0_peepholes_icof", "lstm0", bi, {}, {}, {}, 0.0f, false, false,
                         op::LSTMWeightsFormat::ICOF},
                    Case{"lstm0_input_forget", "lstm0", rev, {}, {}, {}, 0.0f, false, true}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace

TEST(ConvertSequenceToTensorIterator, RewritesSequencesInsideBodies) {
    // A TensorIterator whose body runs a forward GRU sequence over each part of its input.
    const Case c{"gru", "gru", fwd};
    const auto inner = sequence_model(c);
    const auto outer_x = test::named_input({kBatch, kSteps * 2, kInput}, "outer_x");
    const auto outer_h = test::named_input({kBatch, 1, kHidden}, "outer_h");
    const auto outer_l = std::make_shared<op::v0::Parameter>(element::i32, PartialShape{kBatch});
    const auto ti = std::make_shared<op::v0::TensorIterator>();
    ti->set_body(inner);
    const auto& p = inner->get_parameters();
    // The outer x has 8 steps on axis 1, cut into parts of kSteps from the start to the end, so
    // the body runs twice.
    ti->set_sliced_input(p[0], outer_x, 0, kSteps, kSteps, -1, 1);
    // Invariant inputs feed the same initial state and lengths to both iterations instead of
    // carrying them over.
    ti->set_invariant_input(p[1], outer_h);
    ti->set_invariant_input(p[2], outer_l);
    // The body's y outputs from both iterations are joined along axis 2.
    const auto y = ti->get_concatenated_slices(inner->get_results()[0]->input_value(0), 0, 1, 1, -1, 2);
    ti->validate_and_infer_types();
    const auto original = std::make_shared<Model>(OutputVector{y}, ParameterVector{outer_x, outer_h, outer_l});
    const auto model = original->clone();
    // Run directly rather than through a Manager; the pass has to reach into the TensorIterator
    // body to find the GRU.
    ASSERT_TRUE(pass::ConvertSequenceToTensorIterator().run_on_model(model));

    const auto body = as_type_ptr<op::v0::TensorIterator>(model->get_results()[0]->get_input_node_shared_ptr(0));
    ASSERT_TRUE(body);
    EXPECT_EQ(count_of(*body->get_body(), "GRUSequence"), 0u);
    // The outer iterator stays, and its body now holds exactly one TensorIterator in place of the
    // GRU sequence.
    EXPECT_EQ(count_of(*body->get_body(), "TensorIterator"), 1u);
    Tensor lengths(element::i32, Shape{kBatch});
    // {4, 1, 3} stops two of the rows partway through each 4-step part.
    std::copy_n(std::vector<int32_t>{4, 1, 3}.begin(), kBatch, lengths.data<int32_t>());
    const TensorVector inputs{test::random_f32({kBatch, kSteps * 2, kInput}, 5),
                              test::random_f32({kBatch, 1, kHidden}, 6), lengths};
    // Both models are evaluated by reference here, with no device.
    test::expect_close(test::reference(*model, inputs)[0], test::reference(*original, inputs)[0]);
}

TEST(ConvertSequenceToTensorIterator, LeavesAModelWithoutSequencesAlone) {
    const auto x = test::named_input({2, 3}, "x");
    const auto model = std::make_shared<Model>(OutputVector{std::make_shared<op::v0::Relu>(x)->output(0)},
                                               ParameterVector{x});
    pass::Manager manager;
    manager.register_pass<pass::ConvertSequenceToTensorIterator>();
    // run_passes returns false when no pass changed the model.
    EXPECT_FALSE(manager.run_passes(model));
    // Parameter, Relu and Result: the three ops are unchanged.
    EXPECT_EQ(model->get_ordered_ops().size(), 3u);
}
