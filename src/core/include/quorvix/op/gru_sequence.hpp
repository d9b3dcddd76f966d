#pragma once
// qx::op::v5::GRUSequence: GRUCell (gru_cell.hpp) over a sequence, forward, reverse or in both
// directions (attribute "direction"; D = 1 or 2), with "linear_before_reset".
//
// Inputs: X [batch, seq_length, input_size], initial_hidden_state [batch, D, hidden_size],
// sequence_lengths [batch] (integers in [0, seq_length]), W [D, 3 * hidden_size, input_size],
// R [D, 3 * hidden_size, hidden_size], B [D, 3 * hidden_size] ([D, 4 * hidden_size] with
// linear_before_reset). Outputs: Y [batch, D, seq_length, hidden_size], Ho [batch, D,
// hidden_size], as RNNSequence (rnn_sequence.hpp) describes them.

#include "quorvix/op/util/rnn_cell_base.hpp"

namespace qx::op::v5 {

class GRUSequence : public util::RNNCellBase {
public:
    QX_OP("GRUSequence", "opset5", util::RNNCellBase);
    GRUSequence();
    // `inputs`: X, initial_hidden_state, sequence_lengths, W, R, B.
    GRUSequence(const OutputVector& inputs,
                size_t hidden_size,
                RecurrentSequenceDirection direction,
                const std::vector<std::string>& activations = {"sigmoid", "tanh"},
                const std::vector<float>& activations_alpha = {},
                const std::vector<float>& activations_beta = {},
                float clip = 0.0f,
                bool linear_before_reset = false);
    ~GRUSequence() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    RecurrentSequenceDirection get_direction() const { return m_direction; }
    void set_direction(RecurrentSequenceDirection value) { m_direction = value; }
    bool get_linear_before_reset() const { return m_linear_before_reset; }
    void set_linear_before_reset(bool value) { m_linear_before_reset = value; }

private:
    RecurrentSequenceDirection m_direction = RecurrentSequenceDirection::FORWARD;
    bool m_linear_before_reset = false;
};

}  // namespace qx::op::v5
