#pragma once
// qx::op::v0::RNNCell: one step of a plain recurrent cell, Ho = f(X W^T + H R^T + B).
//
// Inputs: X [batch, input_size], initial_hidden_state [batch, hidden_size],
// W [hidden_size, input_size], R [hidden_size, hidden_size], B [hidden_size] (optional, zeros).
// Output: Ho [batch, hidden_size]. One activation, "tanh" by default (util/rnn_cell_base.hpp).

#include "quorvix/op/util/rnn_cell_base.hpp"

namespace qx::op::v0 {

class RNNCell : public util::RNNCellBase {
public:
    QX_OP("RNNCell", "opset1", util::RNNCellBase);
    RNNCell();
    // `inputs`: X, initial_hidden_state, W, R and optionally B.
    RNNCell(const OutputVector& inputs,
            size_t hidden_size,
            const std::vector<std::string>& activations = {"tanh"},
            const std::vector<float>& activations_alpha = {},
            const std::vector<float>& activations_beta = {},
            float clip = 0.0f);
    ~RNNCell() override;

    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
