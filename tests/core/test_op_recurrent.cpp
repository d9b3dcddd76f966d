// The recurrent operations: shape inference over dynamic dimensions, refused inputs and
// attributes, IR round trip, and the agreements between the forms (a cell is a one-step
// sequence; v0's weights formats and peepholes). Their numbers against onnxruntime and torch are
// in tests/python/test_onnx_recurrent.py.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "error_checks.hpp"
#include "isa_cap.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/op/gru_cell.hpp"
#include "quorvix/op/gru_sequence.hpp"
#include "quorvix/op/lstm_cell.hpp"
#include "quorvix/op/lstm_sequence.hpp"
#include "quorvix/op/rnn_cell.hpp"
#include "quorvix/op/rnn_sequence.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::param;
using Direction = op::RecurrentSequenceDirection;

namespace {

const auto f32 = element::f32;
const Dimension dyn = Dimension::dynamic();

// Inputs of a sequence: batch, steps, input size, hidden size, gates, directions; a GRU with
// linear_before_reset has `bias_gates` 4.
OutputVector sequence_inputs(const Dimension& batch, const Dimension& steps, int64_t input, int64_t hidden,
                             int64_t gates, int64_t dirs, bool cell_state, int64_t bias_gates = 0) {
    // Input order is X [batch, steps, input], the initial hidden state [batch, dirs, hidden], the
    // optional cell state, i32 lengths [batch], then W, R and B. With a cell state the indices run
    // from X at 0 to B at 6. Without one, the lengths sit at 2 and B at 5. The tests below rely on
    // these indices when they replace entries.
    OutputVector in{param(f32, {batch, steps, input}), param(f32, {batch, dirs, hidden})};
    if (cell_state)
        in.push_back(param(f32, {batch, dirs, hidden}));
    in.push_back(param(element::i32, {batch}));
    // W and R stack the gates along dimension 1, so an LSTM with hidden 5 has 4 * 5 = 20 rows per
    // direction.
    in.push_back(param(f32, {dirs, gates * hidden, input}));
    in.push_back(param(f32, {dirs, gates * hidden, hidden}));
    // A GRU with linear_before_reset gets one extra hidden-sized block in B: 4 * hidden instead of
    // 3 * hidden.
    in.push_back(param(f32, {dirs, (bias_gates ? bias_gates : gates) * hidden}));
    return in;
}

TEST(RecurrentOperations, SequenceShapesFollowDynamicDimensions) {
    const Dimension batch(2, 8);
    const auto lstm = std::make_shared<op::v5::LSTMSequence>(sequence_inputs(batch, dyn, 3, 5, 4, 2, true), 5,
                                                             Direction::BIDIRECTIONAL);
    // Y is [batch, dirs, steps, hidden]. The batch range 2..8 and the unknown steps pass through
    // unchanged.
    EXPECT_EQ(lstm->get_output_partial_shape(0), (PartialShape{batch, 2, dyn, 5}));
    EXPECT_EQ(lstm->get_output_partial_shape(1), (PartialShape{batch, 2, 5}));
    EXPECT_EQ(lstm->get_output_partial_shape(2), (PartialShape{batch, 2, 5}));

    // The batch is learnt from any input that knows it; an unknown rank leaves the rest to others.
    auto gru_in = sequence_inputs(dyn, 7, 3, 4, 3, 1, false, 4);
    // X of unknown rank gives neither batch nor steps. The lengths input of shape [6] then
    // supplies batch 6, while steps stay unknown in Y.
    gru_in[0] = param(f32, PartialShape::dynamic());
    gru_in[2] = param(element::i64, {6});
    // The trailing true goes with the four-block bias built above, as the comment on
    // sequence_inputs describes.
    const auto gru = std::make_shared<op::v5::GRUSequence>(gru_in, 4, Direction::REVERSE,
                                                           std::vector<std::string>{"sigmoid", "tanh"},
                                                           std::vector<float>{}, std::vector<float>{}, 0.0f, true);
    EXPECT_EQ(gru->get_output_partial_shape(0), (PartialShape{6, 1, dyn, 4}));
    // A GRU has no cell state, so only Y and the final hidden state come out.
    EXPECT_EQ(gru->get_output_size(), 2u);

    // X leaves the batch unknown, so it comes from H's 5. H's unknown width is settled by
    // hidden_size 4, giving [5, 4].
    const auto cell = std::make_shared<op::v0::RNNCell>(
        OutputVector{param(f32, {dyn, 3}), param(f32, {5, dyn}), param(f32, {4, 3}), param(f32, {4, 4})}, 4);
    EXPECT_EQ(cell->get_output_partial_shape(0), (PartialShape{5, 4}));
    EXPECT_EQ(cell->get_output_element_type(0), f32);
}

TEST(RecurrentOperations, RefusesInconsistentInputsAndAttributes) {
    // Each entry wraps construction in a closure that copies its inputs and attributes, so the
    // node is built only inside expect_error.
    const auto lstm = [](OutputVector in, std::vector<std::string> activations = {"sigmoid", "tanh", "tanh"},
                         float clip = 0.0f) {
        return [=] {
            op::v5::LSTMSequence(in, 5, Direction::FORWARD, activations, std::vector<float>{}, std::vector<float>{},
                                 clip);
        };
    };
    // good has batch 2, 4 steps, input 3, hidden 5, one direction and a cell state. Its inputs are
    // X 0, H 1, C 2, lengths 3, W 4 [1, 20, 3], R 5 [1, 20, 5] and B 6 [1, 20].
    const auto good = sequence_inputs(2, 4, 3, 5, 4, 1, true);
    auto wrong_hidden = good;
    // R's last dimension must equal the hidden size 5.
    wrong_hidden[5] = param(f32, {1, 20, 4});
    auto wrong_directions = good;
    // W claims two directions, while the direction is FORWARD and every other input has one.
    wrong_directions[4] = param(f32, {2, 20, 3});
    auto wrong_input = good;
    // W's last dimension must match X's input size 3.
    wrong_input[4] = param(f32, {1, 20, 6});
    auto mixed_types = good;
    mixed_types[6] = param(element::f16, {1, 20});
    auto float_lengths = good;
    float_lengths[3] = param(f32, {2});
    auto integer_data = good;
    integer_data[0] = param(element::i32, {2, 4, 3});
    auto bad_rank = good;
    bad_rank[1] = param(f32, {2, 5});
    struct Case {
        std::function<void()> make;
        std::string message;
    };
    // Taking the first five entries of good keeps X, H, C, lengths and W, and drops R and B.
    const std::vector<Case> cases = {
        {lstm(wrong_hidden), "Dimension 2 of input 'R'"},
        {lstm(wrong_directions), "Dimension 0 of input 'W'"},
        {lstm(wrong_input), "Dimension 2 of input 'W'"},
        {lstm(mixed_types), "differ in element type: input 'B'"},
        {lstm(float_lengths), "sequence_lengths must be integers"},
        {lstm(integer_data), "must be of a floating-point type"},
        {lstm(bad_rank), "Input 'initial_hidden_state' must be of rank 3"},
        {lstm(OutputVector(good.begin(), good.begin() + 5)), "takes 6 to 7 inputs; it has 5"},
        {lstm(good, {"sigmoid", "tanh"}), "takes 3 activation functions; 2 are given"},
        {lstm(good, {"sigmoid", "tanh", "swish"}), "Unsupported activation function: 'swish'"},
        {lstm(good, {"sigmoid", "tanh", "tanh"}, -1.0f), "clip must not be negative"},
        {[&] { op::v5::RNNSequence(sequence_inputs(2, 4, 3, 5, 1, 1, false), 0, Direction::FORWARD); },
         "hidden_size must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        test::expect_error(c.make, c.message);
    }
}

// Attribute values, lists of texts and reals included.
struct AllAttributeValues : test::AttributeValues {
    using test::AttributeValues::on_adapter;
    // The using declaration above keeps the base's other on_adapter overloads visible beside these
    // two.
    void on_adapter(const std::string& name, ValueAccessor<std::vector<std::string>>& a) override {
        // A list becomes one entry such as name=[sigmoid,tanh,] with a trailing comma. Both the
        // order and the length of the list therefore take part in comparisons.
        std::string text = name + "=[";
        for (const auto& v : a.get())
            text += v + ",";
        names.push_back(text + "]");
    }
    void on_adapter(const std::string& name, ValueAccessor<std::vector<float>>& a) override { add(name, a.get()); }
};

// Returns the recorded entries in visit order, so two nodes compare equal when they give the same
// entries in the same order.
std::vector<std::string> attributes_of(Node& node) {
    AllAttributeValues visitor;
    node.visit_attributes(visitor);
    return visitor.names;
}

// Covers each sequence and cell form used here, mixing defaults with non-default directions,
// activations, alphas, betas, clips and weights formats.
std::vector<std::shared_ptr<Node>> round_trip_cases() {
    const std::vector<float> alpha{0.5f}, beta{0.25f};
    auto lstm_v0 = sequence_inputs(2, 4, 3, 5, 4, 2, true);
    // v0 LSTMSequence takes peepholes as an eighth input of shape [dirs, 3 * hidden] = [2, 15].
    lstm_v0.push_back(param(f32, {2, 15}));
    // Seven cell inputs: X, H, C, W [20, 3], R [20, 5], B [20] and peepholes [15]. The v4 cell
    // below takes only the first six.
    auto lstm_cell_v0 = OutputVector{param(f32, {2, 3}),      param(f32, {2, 5}),  param(f32, {2, 5}),
                                     param(f32, {20, 3}),     param(f32, {20, 5}), param(f32, {20}),
                                     param(f32, {15})};
    return {
        std::make_shared<op::v5::RNNSequence>(sequence_inputs(2, 4, 3, 5, 1, 1, false), 5, Direction::REVERSE,
                                              std::vector<std::string>{"leakyrelu"}, alpha, beta, 2.0f),
        std::make_shared<op::v5::GRUSequence>(sequence_inputs(2, 4, 3, 5, 3, 2, false, 4), 5,
                                              Direction::BIDIRECTIONAL, std::vector<std::string>{"sigmoid", "relu"},
                                              alpha, beta, 1.5f, true),
        std::make_shared<op::v5::LSTMSequence>(sequence_inputs(2, 4, 3, 5, 4, 1, true), 5, Direction::FORWARD),
        std::make_shared<op::v0::LSTMSequence>(lstm_v0, 5, Direction::BIDIRECTIONAL, op::LSTMWeightsFormat::IOFC,
                                               std::vector<std::string>{"sigmoid", "tanh", "tanh"}, alpha, beta,
                                               0.0f, true),
        std::make_shared<op::v0::RNNCell>(OutputVector{param(f32, {2, 3}), param(f32, {2, 5}), param(f32, {5, 3}),
                                                       param(f32, {5, 5}), param(f32, {5})},
                                          5),
        std::make_shared<op::v3::GRUCell>(OutputVector{param(f32, {2, 3}), param(f32, {2, 5}), param(f32, {15, 3}),
                                                       param(f32, {15, 5})},
                                          5, std::vector<std::string>{"sigmoid", "tanh"}, std::vector<float>{},
                                          std::vector<float>{}, 0.0f, false),
        std::make_shared<op::v4::LSTMCell>(OutputVector(lstm_cell_v0.begin(), lstm_cell_v0.begin() + 6), 5),
        std::make_shared<op::v0::LSTMCell>(lstm_cell_v0, 5, op::LSTMWeightsFormat::IFCO,
                                           std::vector<std::string>{"sigmoid", "tanh", "tanh"}, std::vector<float>{},
                                           std::vector<float>{}, 3.0f, false),
    };
}

// Random inputs for the parameters of a model; sequence lengths in [0, steps].
TensorVector random_inputs(const ParameterVector& params, std::mt19937& rng) {
    TensorVector inputs;
    for (const auto& p : params) {
        // Integer parameters are the sequence lengths. Every other parameter gets reals in [-1,
        // 1).
        const bool lengths = p->get_element_type().is_integral_number();
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        // The bound 4 is fixed here, not read from the shapes. The round-trip sequences have 4
        // steps.
        std::uniform_int_distribution<int> length(0, 4);
        std::vector<double> values(shape_size(p->get_shape()));
        for (auto& v : values)
            v = lengths ? length(rng) : dist(rng);
        inputs.push_back(test::tensor(p->get_element_type(), p->get_shape(), values));
    }
    return inputs;
}

ParameterVector parameters_of(const Node& node) {
    ParameterVector params;
    for (const auto& input : node.input_values())
        params.push_back(as_type_ptr<op::v0::Parameter>(input.get_node_shared_ptr()));
    return params;
}

TEST(RecurrentOperations, RoundTripThroughIRFiles) {
    std::mt19937 rng(5);
    for (const auto& node : round_trip_cases()) {
        // version_id tells apart forms that share a type name, such as the v0 and v5 LSTMSequence.
        SCOPED_TRACE(std::string(node->get_type_name()) + " " + node->get_type_info().version_id);
        const auto params = parameters_of(*node);
        Model model(node->outputs(), params);
        const auto restored = test::round_trip(model);
        std::shared_ptr<Node> copy;
        // The restored model is searched for an op with the same type info. If several match, the
        // last one found is kept.
        for (const auto& n : restored->get_ordered_ops())
            if (n->get_type_info() == node->get_type_info())
                copy = n;
        ASSERT_TRUE(copy);
        EXPECT_EQ(attributes_of(*copy), attributes_of(*node));
        const auto inputs = random_inputs(params, rng);
        TensorVector before, after;
        model.evaluate(before, inputs);
        restored->evaluate(after, inputs);
        ASSERT_EQ(before.size(), after.size());
        // Both models run on the same inputs and must agree exactly, not just within a tolerance.
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(test::values(before[i]), test::values(after[i]));
    }
}

// The weights of an LSTM with its four gate blocks taken in `order`.
Tensor reorder_gates(const Tensor& t, const std::vector<size_t>& order) {
    // W, R and B keep the four gates as consecutive blocks, so a quarter of the flat data is one
    // gate: 80 / 4 = 20 values for W [20, 4].
    const size_t block = t.get_size() / 4;
    std::vector<double> in = test::values(t), out(in.size());
    for (size_t g = 0; g < 4; ++g)
        std::copy_n(in.begin() + order[g] * block, block, out.begin() + g * block);
    return test::tensor(t.get_element_type(), t.get_shape(), out);
}

void expect_near(const TensorVector& a, const TensorVector& b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const auto x = test::values(a[i]), y = test::values(b[i]);
        ASSERT_EQ(x.size(), y.size());
        for (size_t k = 0; k < x.size(); ++k)
            EXPECT_NEAR(x[k], y[k], 1e-6) << "output " << i << " element " << k;
    }
}

TEST(RecurrentOperations, CellsAreOneStepSequences) {
    std::mt19937 rng(9);
    // v0 LSTMCell with weights in i, o, f, c order and zero peepholes = v4 LSTMCell in f, i, c, o.
    OutputVector in{param(f32, {3, 4}),  param(f32, {3, 5}),  param(f32, {3, 5}), param(f32, {20, 4}),
                    param(f32, {20, 5}), param(f32, {20}),   param(f32, {15})};
    const op::v0::LSTMCell v0(in, 5, op::LSTMWeightsFormat::IOFC);
    const op::v4::LSTMCell v4(OutputVector(in.begin(), in.begin() + 6), 5);
    auto inputs = random_inputs(parameters_of(v0), rng);
    // Zero peepholes make the v0 cell's extra peephole term vanish, so it can match v4, which has
    // no peephole input.
    inputs[6] = test::tensor(f32, {15}, std::vector<double>(15, 0.0));
    auto fico = inputs;
    for (size_t i = 3; i < 6; ++i)
        fico[i] = reorder_gates(inputs[i], {2, 0, 3, 1});  // iofc blocks f, i, c, o
    // The v4 cell takes no peephole input, so the seventh tensor is dropped.
    fico.resize(6);
    expect_near(test::run(v0, inputs), test::run(v4, fico), 2);

    // A forward LSTMSequence of one step with full length computes the same as the cell.
    const op::v5::LSTMSequence seq(sequence_inputs(3, 1, 4, 5, 4, 1, true), 5, Direction::FORWARD);
    TensorVector seq_inputs;
    // Each cell tensor gains a unit axis. For X, H and C it goes after batch (steps 1 or one
    // direction); for W, R and B it goes in front (one direction).
    for (size_t i = 0; i < 6; ++i) {
        Shape shape = fico[i].get_shape();
        shape.insert(shape.begin() + (i < 3 ? 1 : 0), 1);
        seq_inputs.push_back(test::tensor(f32, shape, test::values(fico[i])));
        // Lengths of 1 go right after C, as the sequence's input order needs, so every batch row
        // runs its single step.
        if (i == 2)
            seq_inputs.push_back(test::tensor(element::i32, {3}, {1, 1, 1}));
    }
    const auto seq_out = test::run(seq, seq_inputs);
    const auto cell_out = test::run(v4, fico);
    EXPECT_EQ(test::values(seq_out[0]), test::values(cell_out[0]));  // Y of the only step
    EXPECT_EQ(test::values(seq_out[1]), test::values(cell_out[0]));
    EXPECT_EQ(test::values(seq_out[2]), test::values(cell_out[1]));
}

// The gates' activations have a form per instruction set: each gives the portable one's numbers,
// over values from the polynomial's range to where tanh and the logistic function saturate.
TEST(RecurrentOperations, EveryInstructionSetGivesTheSameNumbers) {
    const op::v5::LSTMSequence seq(sequence_inputs(3, 6, 5, 11, 4, 2, true), 11, Direction::BIDIRECTIONAL);
    std::mt19937 rng(4);
    auto inputs = random_inputs(parameters_of(seq), rng);
    // X, W and R are stretched from [-1, 1) to [-12, 12), so the gate inputs reach the region
    // where the activations saturate.
    for (const size_t i : {0, 4, 5}) {
        auto values = test::values(inputs[i]);
        for (auto& v : values)
            v *= 12.0;
        inputs[i] = test::tensor(f32, inputs[i].get_shape(), values);
    }
    TensorVector baseline;
    {
        const test::IsaCap cap(kernels::Isa::baseline);
        baseline = test::run(seq, inputs);
    }
    for (const auto isa : test::vector_isas()) {
        SCOPED_TRACE(static_cast<int>(isa));
        const test::IsaCap cap(isa);
        // All three outputs (Y, the final hidden state and the final cell state) must stay within
        // 1e-6 of the baseline.
        expect_near(test::run(seq, inputs), baseline, 3);
    }
}

TEST(RecurrentOperations, SequenceLengthsOutsideTheStepsRaise) {
    const op::v5::RNNSequence seq(sequence_inputs(2, 3, 2, 2, 1, 1, false), 2, Direction::FORWARD);
    std::mt19937 rng(1);
    auto inputs = random_inputs(parameters_of(seq), rng);
    // There are 3 steps, so -1 and 4 fall just outside [0, 3]. The first row keeps a valid length
    // of 1.
    for (const int length : {-1, 4}) {
        // Without a cell state, the lengths are input 2.
        inputs[2] = test::tensor(element::i32, {2}, {1, static_cast<double>(length)});
        test::expect_error([&] { test::run(seq, inputs); }, "outside [0, 3]");
    }
}

}  // namespace
