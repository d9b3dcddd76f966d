// Translators of the recurrent operators RNN, GRU and LSTM onto the sequence operations, which
// are batch-major, take the gates of an LSTM in the order f, i, c, o and one bias per gate.
#include <algorithm>
#include <cctype>
#include <optional>

#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/gru_sequence.hpp"
#include "quorvix/op/lstm_sequence.hpp"
#include "quorvix/op/rnn_sequence.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/split.hpp"
#include "quorvix/op/transpose.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

enum class Cell { rnn, gru, lstm };

size_t gate_count(Cell cell) {
    return cell == Cell::rnn ? 1 : cell == Cell::gru ? 3 : 4;
}

// The ONNX blocks of W, R and B (i, o, f, c for an LSTM) in the operations' order (f, i, c, o).
std::vector<size_t> gate_order(Cell cell) {
    if (cell == Cell::lstm)
        return {2, 0, 3, 1};
    std::vector<size_t> order(gate_count(cell));
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    return order;
}

OutputVector split(const Output<Node>& value, size_t parts, int64_t axis = 1) {
    return std::make_shared<op::v1::Split>(value, i64_scalar(axis), parts)->outputs();
}

Output<Node> concat(const OutputVector& parts) {
    return parts.size() == 1 ? parts[0] : std::make_shared<op::v0::Concat>(parts, 1)->output(0);
}

// W or R with their gate blocks in the operations' order.
Output<Node> weights(const Output<Node>& value, Cell cell) {
    if (cell != Cell::lstm)
        return value;
    const auto parts = split(value, 4);
    OutputVector ordered;
    for (const size_t i : gate_order(cell))
        ordered.push_back(parts[i]);
    return concat(ordered);
}

// The bias of the operations from ONNX's [Wb, Rb]: their sum per gate; a GRU that applies the
// reset after the product keeps Rbh apart, as a fourth block.
Output<Node> bias(const Output<Node>& value, Cell cell, bool linear_before_reset) {
    const size_t gates = gate_count(cell);
    const auto parts = split(value, 2 * gates);
    OutputVector sums;
    for (const size_t i : gate_order(cell)) {
        if (linear_before_reset && i == 2)
            sums.push_back(parts[i]);
        else
            sums.push_back(std::make_shared<op::v1::Add>(parts[i], parts[gates + i]));
    }
    if (linear_before_reset)
        sums.push_back(parts[2 * gates - 1]);
    return concat(sums);
}

// Elements of `dims` (from the batch-major X's shape), for shapes made at run time.
Output<Node> dims_of(const Output<Node>& x, const std::vector<int64_t>& dims) {
    return std::make_shared<op::v8::Gather>(std::make_shared<op::v3::ShapeOf>(x), i64_const(dims), i64_scalar(0));
}

// Zeros of X's type in [batch, directions, hidden].
Output<Node> zero_state(const Output<Node>& x, int64_t directions, int64_t hidden) {
    const auto shape =
        std::make_shared<op::v0::Concat>(OutputVector{dims_of(x, {0}), i64_const({directions, hidden})}, 0);
    return std::make_shared<op::v3::Broadcast>(scalar_like(x, 0.0), shape);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The defaults of the activations that take an alpha (and a beta, when `takes_beta`).
struct Parameters {
    float alpha, beta;
    bool takes_beta;
};

std::optional<Parameters> parameters(const std::string& name) {
    if (name == "affine")
        return Parameters{1.0f, 0.0f, true};
    if (name == "thresholdedrelu" || name == "elu")
        return Parameters{1.0f, 0.0f, false};
    if (name == "leakyrelu")
        return Parameters{0.01f, 0.0f, false};
    if (name == "scaledtanh")
        return Parameters{1.0f, 1.0f, true};
    if (name == "hardsigmoid")
        return Parameters{0.2f, 0.5f, true};
    return std::nullopt;
}

struct Activations {
    std::vector<std::string> names;
    std::vector<float> alpha, beta;
};

// ONNX lists the activations of each direction in turn, and hands alpha and beta values out to
// the functions that take them, in order. One entry per direction, or one for both when they
// agree (as the operations take them).
std::vector<Activations> activations(const NodeContext& ctx, Cell cell, size_t directions) {
    static const std::vector<std::string> defaults[] = {{"tanh"}, {"sigmoid", "tanh"}, {"sigmoid", "tanh", "tanh"}};
    const auto& own = defaults[static_cast<size_t>(cell)];
    std::vector<std::string> names = own;
    if (ctx.has_attr("activations")) {
        names.clear();
        for (const auto& name : ctx.node().attribute()) {
            if (name.name() == "activations")
                for (const auto& s : name.strings())
                    names.push_back(lower(s));
        }
    }
    const auto alphas = ctx.get_floats("activation_alpha"), betas = ctx.get_floats("activation_beta");
    const size_t count = own.size();
    FRONT_END_OP_CONVERSION_CHECK(names.size() == count || names.size() == count * directions, ctx.where(), ": ",
                                  names.size(), " activations given; ", count, " per direction expected");
    std::vector<Activations> result(names.size() / count);
    size_t next_alpha = 0, next_beta = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const auto p = parameters(names[i]).value_or(Parameters{0.0f, 0.0f, false});
        const bool takes_alpha = parameters(names[i]).has_value();
        auto& a = result[i / count];
        a.names.push_back(names[i]);
        a.alpha.push_back(takes_alpha && next_alpha < alphas.size() ? alphas[next_alpha++] : p.alpha);
        a.beta.push_back(p.takes_beta && next_beta < betas.size() ? betas[next_beta++] : p.beta);
    }
    if (result.size() == 2 && result[0].names == result[1].names && result[0].alpha == result[1].alpha &&
        result[0].beta == result[1].beta)
        result.pop_back();
    return result;
}

op::RecurrentSequenceDirection direction_of(const NodeContext& ctx) {
    const auto direction = ctx.get_string("direction", "forward");
    if (direction == "forward")
        return op::RecurrentSequenceDirection::FORWARD;
    if (direction == "reverse")
        return op::RecurrentSequenceDirection::REVERSE;
    FRONT_END_OP_CONVERSION_CHECK(direction == "bidirectional", ctx.where(), ": unknown direction '", direction, "'");
    return op::RecurrentSequenceDirection::BIDIRECTIONAL;
}

// What the sequence operations take: batch-major tensors, gates in their order.
struct SequenceInputs {
    Output<Node> x, h, c, lengths, w, r, b, p;
};

struct Settings {
    Cell cell;
    size_t hidden;
    float clip;
    bool linear_before_reset, input_forget;
};

OutputVector make_sequence(const Settings& s, const SequenceInputs& in, op::RecurrentSequenceDirection direction,
                           const Activations& a) {
    std::shared_ptr<Node> node;
    if (s.cell == Cell::rnn) {
        node = std::make_shared<op::v5::RNNSequence>(OutputVector{in.x, in.h, in.lengths, in.w, in.r, in.b}, s.hidden,
                                                     direction, a.names, a.alpha, a.beta, s.clip);
    } else if (s.cell == Cell::gru) {
        node = std::make_shared<op::v5::GRUSequence>(OutputVector{in.x, in.h, in.lengths, in.w, in.r, in.b}, s.hidden,
                                                     direction, a.names, a.alpha, a.beta, s.clip,
                                                     s.linear_before_reset);
    } else if (in.p.get_node() || s.input_forget) {
        OutputVector inputs{in.x, in.h, in.c, in.lengths, in.w, in.r, in.b};
        if (in.p.get_node())
            inputs.push_back(in.p);  // peepholes: i, o, f in both
        node = std::make_shared<op::v0::LSTMSequence>(inputs, s.hidden, direction, op::LSTMWeightsFormat::FICO, a.names,
                                                      a.alpha, a.beta, s.clip, s.input_forget);
    } else {
        node = std::make_shared<op::v5::LSTMSequence>(OutputVector{in.x, in.h, in.c, in.lengths, in.w, in.r, in.b},
                                                      s.hidden, direction, a.names, a.alpha, a.beta, s.clip);
    }
    return node->outputs();
}

// The inputs of one direction (0 forward, 1 reverse) of a bidirectional set.
SequenceInputs direction_inputs(const SequenceInputs& in, size_t d) {
    const auto part = [d](const Output<Node>& value, int64_t axis) {
        return value.get_node() ? split(value, 2, axis)[d] : value;
    };
    return {in.x, part(in.h, 1), part(in.c, 1), in.lengths, part(in.w, 0), part(in.r, 0), part(in.b, 0), part(in.p, 0)};
}

// ONNX inputs: X, W, R, B, sequence_lens, initial_h, and for an LSTM initial_c and P.
OutputVector recurrent(const NodeContext& ctx, Cell cell) {
    const bool batch_major = ctx.get_int("layout", 0) == 1;
    const Output<Node> x = batch_major ? ctx.input(0) : transposed(ctx.input(0), {1, 0, 2});
    const auto direction = direction_of(ctx);
    const int64_t directions = direction == op::RecurrentSequenceDirection::BIDIRECTIONAL ? 2 : 1;
    int64_t hidden = ctx.get_int("hidden_size", -1);
    if (hidden < 0) {
        const auto& r_shape = ctx.input(2).get_partial_shape();
        FRONT_END_OP_CONVERSION_CHECK(r_shape.rank().is_static() && r_shape.size() == 3 && r_shape[2].is_static(),
                                      ctx.where(), ": hidden_size is neither given nor known from R");
        hidden = r_shape[2].get_length();
    }
    FRONT_END_OP_CONVERSION_CHECK(hidden > 0, ctx.where(), ": hidden_size must be positive");
    Settings s{cell, static_cast<size_t>(hidden), ctx.get_float("clip", 0.0f),
               cell == Cell::gru && ctx.get_int("linear_before_reset", 0) != 0,
               cell == Cell::lstm && ctx.get_int("input_forget", 0) != 0};
    FRONT_END_OP_CONVERSION_CHECK(s.clip >= 0.0f, ctx.where(), ": clip must not be negative");
    const auto acts = activations(ctx, cell, static_cast<size_t>(directions));

    const auto state = [&](size_t index) {
        return ctx.has_input(index) ? (batch_major ? ctx.input(index) : transposed(ctx.input(index), {1, 0, 2}))
                                    : zero_state(x, directions, hidden);
    };
    const int64_t gates = static_cast<int64_t>(gate_count(cell));
    SequenceInputs in;
    in.x = x;
    in.h = state(5);
    if (cell == Cell::lstm)
        in.c = state(6);
    in.lengths = ctx.has_input(4) ? ctx.input(4)
                                  : std::make_shared<op::v3::Broadcast>(dims_of(x, {1}), dims_of(x, {0}))->output(0);
    in.w = weights(ctx.input(1), cell);
    in.r = weights(ctx.input(2), cell);
    in.b = ctx.has_input(3) ? bias(ctx.input(3), cell, s.linear_before_reset)
                            : std::make_shared<op::v3::Broadcast>(
                                  scalar_like(x, 0.0),
                                  i64_const({directions, (gates + (s.linear_before_reset ? 1 : 0)) * hidden}))
                                  ->output(0);
    if (cell == Cell::lstm && ctx.has_input(7))
        in.p = ctx.input(7);

    OutputVector sequence;
    if (acts.size() == 1) {
        sequence = make_sequence(s, in, direction, acts[0]);
    } else {
        // Activations that differ per direction: a sequence for each, joined along D.
        using D = op::RecurrentSequenceDirection;
        const auto forward = make_sequence(s, direction_inputs(in, 0), D::FORWARD, acts[0]);
        const auto reverse = make_sequence(s, direction_inputs(in, 1), D::REVERSE, acts[1]);
        for (size_t i = 0; i < forward.size(); ++i)
            sequence.push_back(std::make_shared<op::v0::Concat>(OutputVector{forward[i], reverse[i]}, 1));
    }
    // Y [batch, D, seq, hidden] to [seq, D, batch, hidden] or [batch, seq, D, hidden]; the final
    // states [batch, D, hidden] to [D, batch, hidden] or as they are.
    OutputVector outputs{transposed(sequence[0], batch_major ? std::vector<int64_t>{0, 2, 1, 3}
                                                            : std::vector<int64_t>{2, 1, 0, 3})};
    for (size_t i = 1; i < sequence.size(); ++i)
        outputs.push_back(batch_major ? sequence[i] : transposed(sequence[i], {1, 0, 2}));
    return outputs;
}

OutputVector rnn(const NodeContext& ctx) {
    return recurrent(ctx, Cell::rnn);
}
OutputVector gru(const NodeContext& ctx) {
    return recurrent(ctx, Cell::gru);
}
OutputVector lstm(const NodeContext& ctx) {
    return recurrent(ctx, Cell::lstm);
}

}  // namespace

void add_recurrent_translators(TranslatorTable& table) {
    table.add("RNN", 1, rnn);
    table.add("GRU", 1, gru);
    table.add("LSTM", 1, lstm);
}

}  // namespace qx::onnx_fe
