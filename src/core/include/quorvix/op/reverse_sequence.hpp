#pragma once
// ReverseSequence: for every batch entry b, the first seq_lengths[b] elements along "seq_axis"
// in reverse order, the rest unchanged. Inputs: data (rank >= 2), seq_lengths (1-D, integer or
// real, one length per entry of "batch_axis"). A length outside [0, length of seq_axis] fails the
// evaluation.

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class ReverseSequence : public Op {
public:
    QX_OP("ReverseSequence", "opset1");
    ReverseSequence() = default;
    ReverseSequence(const Output<Node>& data, const Output<Node>& seq_lengths, int64_t batch_axis = 0, int64_t seq_axis = 1);
    ~ReverseSequence() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    int64_t get_batch_axis() const { return m_batch_axis; }
    int64_t get_sequence_axis() const { return m_seq_axis; }

private:
    int64_t m_batch_axis = 0;
    int64_t m_seq_axis = 1;
};

}  // namespace qx::op::v0
