#pragma once
// qx::op::v5::RNNSequence: RNNCell (rnn_cell.hpp) over a sequence, forward, reverse or in both
// directions (attribute "direction": "forward", "reverse", "bidirectional"; D = 1 or 2).
//
// Inputs: X [batch, seq_length, input_size], initial_hidden_state [batch, D, hidden_size],
// sequence_lengths [batch] (integers in [0, seq_length]), W [D, hidden_size, input_size],
// R [D, hidden_size, hidden_size], B [D, hidden_size].
// Outputs: Y [batch, D, seq_length, hidden_size] (zero past a row's length), Ho [batch, D,
// hidden_size] (the state after each row's last step). The reverse direction of a row of length
// L runs from step L - 1 down to 0.

#include "quorvix/op/util/rnn_cell_base.hpp"

namespace qx::op::v5 {

class RNNSequence : public util::RNNCellBase {
public:
    QX_OP("RNNSequence", "opset5", util::RNNCellBase);
    RNNSequence();
    // `inputs`: X, initial_hidden_state, sequence_lengths, W, R, B.
    RNNSequence(const OutputVector& inputs,
                size_t hidden_size,
                RecurrentSequenceDirection direction,
                const std::vector<std::string>& activations = {"tanh"},
                const std::vector<float>& activations_alpha = {},
                const std::vector<float>& activations_beta = {},
                float clip = 0.0f);
    ~RNNSequence() override;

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

}  // namespace qx::op::v5
