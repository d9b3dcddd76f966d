#pragma once
// LSTMCell: one step of a long short-term memory cell. With gates f (forget), i (input),
// c (candidate) and o (output):
//   i = f(X Wi + H Ri + Bi + Pi * C), f = f(X Wf + H Rf + Bf + Pf * C), c~ = g(X Wc + H Rc + Bc)
//   Co = f * C + i * c~,  o = f(X Wo + H Ro + Bo + Po * Co),  Ho = o * h(Co)
// Activations f, g, h: "sigmoid", "tanh", "tanh" by default.
//
// Inputs: X [batch, input_size], initial_hidden_state and initial_cell_state
// [batch, hidden_size], W [4 * hidden_size, input_size], R [4 * hidden_size, hidden_size],
// B [4 * hidden_size] (optional, zeros). Outputs: Ho and Co [batch, hidden_size].
//
// v4: gate blocks in the order f, i, c, o; no peepholes.
// v0: also P [3 * hidden_size] (optional, zeros), the peepholes in the order i, o, f;
// "weights_format" names the order of the gate blocks of W, R and B ("fico", "icof", "ifco",
// "ifoc", "iofc"); "input_forget" couples the gates: f = 1 - i.

#include "quorvix/op/util/rnn_cell_base.hpp"

namespace qx::op {

enum class LSTMWeightsFormat { FICO, ICOF, IFCO, IFOC, IOFC };

namespace v4 {

class LSTMCell : public util::RNNCellBase {
public:
    QX_OP("LSTMCell", "opset4", util::RNNCellBase);
    LSTMCell();
    // `inputs`: X, initial_hidden_state, initial_cell_state, W, R and optionally B.
    LSTMCell(const OutputVector& inputs,
             size_t hidden_size,
             const std::vector<std::string>& activations = {"sigmoid", "tanh", "tanh"},
             const std::vector<float>& activations_alpha = {},
             const std::vector<float>& activations_beta = {},
             float clip = 0.0f);
    ~LSTMCell() override;

    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace v4

namespace v0 {

class LSTMCell : public util::RNNCellBase {
public:
    QX_OP("LSTMCell", "opset1", util::RNNCellBase);
    LSTMCell();
    // `inputs`: X, initial_hidden_state, initial_cell_state, W, R and optionally B and P.
    LSTMCell(const OutputVector& inputs,
             size_t hidden_size,
             LSTMWeightsFormat weights_format = LSTMWeightsFormat::FICO,
             const std::vector<std::string>& activations = {"sigmoid", "tanh", "tanh"},
             const std::vector<float>& activations_alpha = {},
             const std::vector<float>& activations_beta = {},
             float clip = 0.0f,
             bool input_forget = false);
    ~LSTMCell() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    LSTMWeightsFormat get_weights_format() const { return m_weights_format; }
    void set_weights_format(LSTMWeightsFormat value) { m_weights_format = value; }
    bool get_input_forget() const { return m_input_forget; }
    void set_input_forget(bool value) { m_input_forget = value; }

private:
    LSTMWeightsFormat m_weights_format = LSTMWeightsFormat::FICO;
    bool m_input_forget = false;
};

}  // namespace v0
}  // namespace qx::op

namespace qx {

template <>
EnumNames<op::LSTMWeightsFormat>& EnumNames<op::LSTMWeightsFormat>::get();

template <>
class AttributeAdapter<op::LSTMWeightsFormat> : public EnumAttributeAdapterBase<op::LSTMWeightsFormat> {
public:
    QX_RTTI("AttributeAdapter<op::LSTMWeightsFormat>");
    explicit AttributeAdapter(op::LSTMWeightsFormat& value) : EnumAttributeAdapterBase<op::LSTMWeightsFormat>(value) {}
};

std::ostream& operator<<(std::ostream& s, const op::LSTMWeightsFormat& format);

}  // namespace qx
