#pragma once
// qx::op::util::RNNCellBase: the base of the recurrent operations (RNN, GRU and LSTM cells and
// sequences). Attributes shared by all of them:
//   "hidden_size"        the length of the hidden state
//   "activations"        names of the activation functions, in the cell's order (f for the
//                        gates, g for the candidate, h for the LSTM output): "sigmoid", "tanh",
//                        "relu", "affine", "leakyrelu", "thresholdedrelu", "scaledtanh",
//                        "hardsigmoid", "elu", "softsign", "softplus"
//   "activations_alpha"  the alpha of the activation of the same index (affine, leakyrelu,
//   "activations_beta"   thresholdedrelu, scaledtanh, hardsigmoid, elu use them); an index past
//                        the end takes the function's default
//   "clip"               pre-activations are clipped to [-clip, clip]; 0 clips nothing
// Sequences add "direction"; gate order and layouts are in the headers of each operation.

#include <cstddef>
#include <string>
#include <vector>

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op {

enum class RecurrentSequenceDirection { FORWARD, REVERSE, BIDIRECTIONAL };

namespace util {

class RNNCellBase : public Op {
public:
    QX_OP("RNNCellBase", "util");
    ~RNNCellBase() override;

    bool visit_attributes(AttributeVisitor& visitor) override;

    size_t get_hidden_size() const { return m_hidden_size; }
    void set_hidden_size(size_t value) { m_hidden_size = value; }
    const std::vector<std::string>& get_activations() const { return m_activations; }
    void set_activations(const std::vector<std::string>& value) { m_activations = value; }
    const std::vector<float>& get_activations_alpha() const { return m_activations_alpha; }
    void set_activations_alpha(const std::vector<float>& value) { m_activations_alpha = value; }
    const std::vector<float>& get_activations_beta() const { return m_activations_beta; }
    void set_activations_beta(const std::vector<float>& value) { m_activations_beta = value; }
    float get_clip() const { return m_clip; }
    void set_clip(float value) { m_clip = value; }

protected:
    RNNCellBase() = default;
    RNNCellBase(const OutputVector& args,
                size_t hidden_size,
                float clip,
                std::vector<std::string> activations,
                std::vector<float> activations_alpha,
                std::vector<float> activations_beta);

    size_t m_hidden_size = 0;
    std::vector<std::string> m_activations;
    std::vector<float> m_activations_alpha;
    std::vector<float> m_activations_beta;
    float m_clip = 0.0f;
};

}  // namespace util
}  // namespace qx::op

namespace qx {

template <>
EnumNames<op::RecurrentSequenceDirection>& EnumNames<op::RecurrentSequenceDirection>::get();

template <>
class AttributeAdapter<op::RecurrentSequenceDirection>
    : public EnumAttributeAdapterBase<op::RecurrentSequenceDirection> {
public:
    QX_RTTI("AttributeAdapter<op::RecurrentSequenceDirection>");
    explicit AttributeAdapter(op::RecurrentSequenceDirection& value)
        : EnumAttributeAdapterBase<op::RecurrentSequenceDirection>(value) {}
};

std::ostream& operator<<(std::ostream& s, const op::RecurrentSequenceDirection& direction);

}  // namespace qx
