#pragma once
// MelWeightMatrix: the f32 matrix [dft_length / 2 + 1, num_mel_bins] that maps the bins of a
// one-sided spectrum onto triangular filters evenly spaced on the mel scale. No opset holds it;
// front ends build it.
//
// Inputs (scalars): num_mel_bins, dft_length (integers), sample_rate (integer), lower_edge_hertz,
// upper_edge_hertz (floating point or integer). The num_mel_bins + 2 edges, spaced evenly in mel
// from the lower to the upper edge, fall on spectrum bins floor((dft_length + 1) * hertz /
// sample_rate); filter i rises from edge i to edge i + 1 and falls to edge i + 2. Edges outside
// the spectrum (an upper edge above half the sample rate) are refused.

#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class MelWeightMatrix : public Op {
public:
    QX_OP("MelWeightMatrix", "internal");
    MelWeightMatrix() = default;
    explicit MelWeightMatrix(const OutputVector& args);
    ~MelWeightMatrix() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor&) override { return true; }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override { return true; }
};

}  // namespace qx::op::internal
