#pragma once
// LSTMSequence: LSTMCell (lstm_cell.hpp) over a sequence, forward, reverse or in both directions
// (attribute "direction"; D = 1 or 2).
//
// Inputs: X [batch, seq_length, input_size], initial_hidden_state and initial_cell_state
// [batch, D, hidden_size], sequence_lengths [batch] (integers in [0, seq_length]),
// W [D, 4 * hidden_size, input_size], R [D, 4 * hidden_size, hidden_size], B [D, 4 * hidden_size].
// Outputs: Y [batch, D, seq_length, hidden_size], Ho and Co [batch, D, hidden_size], as
// RNNSequence (rnn_sequence.hpp) describes them.
//
// v5: gate blocks in the order f, i, c, o; no peepholes.
// v0: also P [D, 3 * hidden_size] (optional, zeros), the peepholes in the order i, o, f, and the
// attributes "weights_format" and "input_forget" of v0::LSTMCell.

#include "quorvix/op/lstm_cell.hpp"

namespace qx::op {

namespace v5 {

class LSTMSequence : public util::RNNCellBase {
public:
    QX_OP("LSTMSequence", "opset5", util::RNNCellBase);
    LSTMSequence();
    // `inputs`: X, initial_hidden_state, initial_cell_state, sequence_lengths, W, R, B.
    LSTMSequence(const OutputVector& inputs,
                 size_t hidden_size,
                 RecurrentSequenceDirection direction,
                 const std::vector<std::string>& activations = {"sigmoid", "tanh", "tanh"},
                 const std::vector<float>& activations_alpha = {},
                 const std::vector<float>& activations_beta = {},
                 float clip = 0.0f);
    ~LSTMSequence() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    RecurrentSequenceDirection get_direction() const { return m_direction; }
    void set_direction(RecurrentSequenceDirection value) { m_direction = value; }

private:
    RecurrentSequenceDirection m_direction = RecurrentSequenceDirection::FORWARD;
};

}  // namespace v5

namespace v0 {

class LSTMSequence : public util::RNNCellBase {
public:
    QX_OP("LSTMSequence", "opset1", util::RNNCellBase);
    LSTMSequence();
    // `inputs`: X, initial_hidden_state, initial_cell_state, sequence_lengths, W, R, B and
    // optionally P.
    LSTMSequence(const OutputVector& inputs,
                 size_t hidden_size,
                 RecurrentSequenceDirection direction,
                 LSTMWeightsFormat weights_format = LSTMWeightsFormat::FICO,
                 const std::vector<std::string>& activations = {"sigmoid", "tanh", "tanh"},
                 const std::vector<float>& activations_alpha = {},
                 const std::vector<float>& activations_beta = {},
                 float clip = 0.0f,
                 bool input_forget = false);
    ~LSTMSequence() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    RecurrentSequenceDirection get_direction() const { return m_direction; }
    void set_direction(RecurrentSequenceDirection value) { m_direction = value; }
    LSTMWeightsFormat get_weights_format() const { return m_weights_format; }
    void set_weights_format(LSTMWeightsFormat value) { m_weights_format = value; }
    bool get_input_forget() const { return m_input_forget; }
    void set_input_forget(bool value) { m_input_forget = value; }

private:
    RecurrentSequenceDirection m_direction = RecurrentSequenceDirection::FORWARD;
    LSTMWeightsFormat m_weights_format = LSTMWeightsFormat::FICO;
    bool m_input_forget = false;
};

}  // namespace v0
}  // namespace qx::op
