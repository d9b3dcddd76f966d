#pragma once
// qx::op::v3::GRUCell: one step of a gated recurrent unit. Gate blocks of W, R and B in the
// order z (update), r (reset), h (candidate):
//   z = f(X Wz + H Rz + Bz), r = f(X Wr + H Rr + Br)
//   h~ = g(X Wh + (r * H) Rh + Bh), or with "linear_before_reset" g(X Wh + Wbh + r * (H Rh + Rbh))
//   Ho = (1 - z) * h~ + z * H
//
// Inputs: X [batch, input_size], initial_hidden_state [batch, hidden_size],
// W [3 * hidden_size, input_size], R [3 * hidden_size, hidden_size], B (optional, zeros)
// [3 * hidden_size], or [4 * hidden_size] with linear_before_reset (z, r, Wbh, Rbh).
// Output: Ho [batch, hidden_size]. Activations f, g: "sigmoid", "tanh" by default.

#include "quorvix/op/util/rnn_cell_base.hpp"

namespace qx::op::v3 {

class GRUCell : public util::RNNCellBase {
public:
    QX_OP("GRUCell", "opset3", util::RNNCellBase);
    GRUCell();
    // `inputs`: X, initial_hidden_state, W, R and optionally B.
    GRUCell(const OutputVector& inputs,
            size_t hidden_size,
            const std::vector<std::string>& activations = {"sigmoid", "tanh"},
            const std::vector<float>& activations_alpha = {},
            const std::vector<float>& activations_beta = {},
            float clip = 0.0f,
            bool linear_before_reset = false);
    ~GRUCell() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    bool get_linear_before_reset() const { return m_linear_before_reset; }
    void set_linear_before_reset(bool value) { m_linear_before_reset = value; }

private:
    bool m_linear_before_reset = false;
};

}  // namespace qx::op::v3
