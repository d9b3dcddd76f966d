// Translators of torch's recurrent layers (aten::lstm, aten::gru, aten::rnn_tanh/rnn_relu) onto
// the sequence operations, one per layer, both directions in one operation.
//
// torch keeps, for each layer and then each direction, w_ih [G*H, in], w_hh [G*H, H] and (with
// biases) b_ih, b_hh; gates in the order i, f, g, o (LSTM) and r, z, n (GRU, whose candidate
// applies the reset after the recurrent product: linear_before_reset). The operations take the
// gates as f, i, c, o and z, r, h, and are batch-major: X [batch, seq, in], states
// [batch, D, H], Y [batch, D, seq, H].
#include "quorvix/op/add.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/gru_sequence.hpp"
#include "quorvix/op/lstm_sequence.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/rnn_sequence.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translators.hpp"

namespace qx::frontend::pytorch {
namespace {

enum class Cell { rnn_tanh, rnn_relu, gru, lstm };

size_t gate_count(Cell cell) { return cell == Cell::lstm ? 4 : cell == Cell::gru ? 3 : 1; }

// torch's gate blocks in the operation's order.
std::vector<size_t> gate_order(Cell cell) {
    if (cell == Cell::lstm)
        return {1, 0, 2, 3};
    if (cell == Cell::gru)
        return {1, 0, 2};
    return {0};
}

Output<Node> reordered(const Output<Node>& x, Cell cell) {
    if (gate_count(cell) == 1)
        return x;
    const auto parts = std::make_shared<op::v1::Split>(x, i64_scalar(0), gate_count(cell))->outputs();
    OutputVector ordered;
    for (const size_t i : gate_order(cell))
        ordered.push_back(parts[i]);
    return std::make_shared<op::v0::Concat>(ordered, 0);
}

// The weights of each direction stacked: [D, ...].
Output<Node> stacked(const OutputVector& per_direction) {
    OutputVector parts;
    for (const auto& p : per_direction)
        parts.push_back(std::make_shared<op::v0::Unsqueeze>(p, i64_scalar(0)));
    return parts.size() == 1 ? parts[0] : std::make_shared<op::v0::Concat>(parts, 0)->output(0);
}

// One direction's bias in the operation's form: b_ih + b_hh, except the candidate of a GRU,
// whose two halves stay apart ([z, r, h of b_ih + b_hh, then n of b_hh]).
Output<Node> bias(const Output<Node>& b_ih, const Output<Node>& b_hh, Cell cell) {
    if (cell != Cell::gru)
        return reordered(std::make_shared<op::v1::Add>(b_ih, b_hh), cell);
    const auto input = std::make_shared<op::v1::Split>(b_ih, i64_scalar(0), 3)->outputs();
    const auto hidden = std::make_shared<op::v1::Split>(b_hh, i64_scalar(0), 3)->outputs();
    const auto sum = [&](size_t gate) { return std::make_shared<op::v1::Add>(input[gate], hidden[gate])->output(0); };
    return std::make_shared<op::v0::Concat>(OutputVector{sum(1), sum(0), input[2], hidden[2]}, 0);
}

// The initial states of layer `layer` ([layers * D, batch, H] in torch) as [batch, D, H].
Output<Node> layer_state(const Output<Node>& state, int64_t layer, int64_t directions) {
    const auto rows = std::make_shared<op::v8::Slice>(state, i64_const({layer * directions}),
                                                      i64_const({(layer + 1) * directions}), i64_const({1}),
                                                      i64_const({0}));
    return transposed(rows, {1, 0, 2});
}

// lstm(input, hx, params, has_biases, num_layers, dropout, train, bidirectional, batch_first);
// gru and rnn the same with hx one tensor. Outputs: the last layer's sequence, then the final
// states of every layer ([layers * D, batch, H]).
OutputVector recurrent(const NodeContext& ctx, Cell cell) {
    const auto params = ctx.input_list(2);
    const bool biases = ctx.const_bool(3, true);
    const int64_t layers = ctx.const_int(4);
    const bool bidirectional = ctx.const_bool(7, false);
    const bool batch_first = ctx.const_bool(8, false);
    const int64_t directions = bidirectional ? 2 : 1;
    const size_t per_direction = biases ? 4 : 2;
    FRONT_END_OP_CONVERSION_CHECK(params.size() == per_direction * static_cast<size_t>(layers * directions),
                                  ctx.where(), ": expected ", per_direction * static_cast<size_t>(layers * directions),
                                  " weights, got ", params.size());
    const auto hx = cell == Cell::lstm ? ctx.input_list(1) : OutputVector{ctx.input(1)};
    const auto& w_hh0 = params[1].get_partial_shape();
    FRONT_END_OP_CONVERSION_CHECK(w_hh0.rank().is_static() && w_hh0[1].is_static(), ctx.where(),
                                  ": the hidden size must be known");
    const auto hidden = static_cast<size_t>(w_hh0[1].get_length());
    const auto direction = bidirectional ? op::RecurrentSequenceDirection::BIDIRECTIONAL
                                         : op::RecurrentSequenceDirection::FORWARD;

    Output<Node> x = batch_first ? ctx.input(0) : transposed(ctx.input(0), {1, 0, 2});
    const auto shape = std::make_shared<op::v3::ShapeOf>(x);
    const auto batch = std::make_shared<op::v8::Gather>(shape, i64_const({0}), i64_scalar(0));
    const auto lengths = std::make_shared<op::v3::Broadcast>(
        std::make_shared<op::v8::Gather>(shape, i64_scalar(1), i64_scalar(0)), batch);
    OutputVector final_h, final_c;
    for (int64_t layer = 0; layer < layers; ++layer) {
        OutputVector w, r, b;
        for (int64_t d = 0; d < directions; ++d) {
            const size_t at = static_cast<size_t>(layer * directions + d) * per_direction;
            w.push_back(reordered(params[at], cell));
            r.push_back(reordered(params[at + 1], cell));
            if (biases) {
                b.push_back(bias(params[at + 2], params[at + 3], cell));
            } else {
                const size_t width = (gate_count(cell) + (cell == Cell::gru ? 1 : 0)) * hidden;
                b.push_back(std::make_shared<op::v3::Broadcast>(as_type(i64_scalar(0), x.get_element_type()),
                                                                i64_const({static_cast<int64_t>(width)})));
            }
        }
        const auto h0 = layer_state(hx[0], layer, directions);
        std::shared_ptr<Node> node;
        if (cell == Cell::lstm) {
            node = std::make_shared<op::v5::LSTMSequence>(
                OutputVector{x, h0, layer_state(hx[1], layer, directions), lengths, stacked(w), stacked(r), stacked(b)},
                hidden, direction);
        } else if (cell == Cell::gru) {
            node = std::make_shared<op::v5::GRUSequence>(OutputVector{x, h0, lengths, stacked(w), stacked(r), stacked(b)},
                                                         hidden, direction, std::vector<std::string>{"sigmoid", "tanh"},
                                                         std::vector<float>{}, std::vector<float>{}, 0.0f, true);
        } else {
            node = std::make_shared<op::v5::RNNSequence>(
                OutputVector{x, h0, lengths, stacked(w), stacked(r), stacked(b)}, hidden, direction,
                std::vector<std::string>{cell == Cell::rnn_relu ? "relu" : "tanh"});
        }
        // [batch, D, seq, H] -> [batch, seq, D * H], the next layer's input.
        x = std::make_shared<op::v1::Reshape>(transposed(node->output(0), {0, 2, 1, 3}),
                                              i64_const({0, 0, static_cast<int64_t>(hidden) * directions}), true);
        final_h.push_back(transposed(node->output(1), {1, 0, 2}));
        if (cell == Cell::lstm)
            final_c.push_back(transposed(node->output(2), {1, 0, 2}));
    }
    const auto all = [](const OutputVector& parts) {
        return parts.size() == 1 ? parts[0] : std::make_shared<op::v0::Concat>(parts, 0)->output(0);
    };
    OutputVector outputs{batch_first ? x : transposed(x, {1, 0, 2}), all(final_h)};
    if (cell == Cell::lstm)
        outputs.push_back(all(final_c));
    return outputs;
}

}  // namespace

void add_recurrent(Translators& t) {
    t["aten::lstm"] = [](const NodeContext& ctx) { return recurrent(ctx, Cell::lstm); };
    t["aten::gru"] = [](const NodeContext& ctx) { return recurrent(ctx, Cell::gru); };
    t["aten::rnn_tanh"] = [](const NodeContext& ctx) { return recurrent(ctx, Cell::rnn_tanh); };
    t["aten::rnn_relu"] = [](const NodeContext& ctx) { return recurrent(ctx, Cell::rnn_relu); };
}

}  // namespace qx::frontend::pytorch
