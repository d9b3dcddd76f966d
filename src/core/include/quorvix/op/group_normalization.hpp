#pragma once
// qx::op::v12::GroupNormalization: the channels of data [N, C, ...] fall into "num_groups" groups
// of C / num_groups consecutive channels; each group of each batch item is normalised over its
// channels and spatial positions together,
//   y = (x - mean) / sqrt(variance + epsilon) * scale[c] + bias[c]
// with the biased variance. Inputs: data (floating point, rank >= 2), scale [C] and bias [C] of
// the data's type. Attributes "num_groups" (positive, dividing C) and "epsilon" (>= 0).

#include "quorvix/op/op.hpp"

namespace qx::op::v12 {

class GroupNormalization : public Op {
public:
    QX_OP("GroupNormalization", "opset12");
    GroupNormalization() = default;
    GroupNormalization(const Output<Node>& data,
                       const Output<Node>& scale,
                       const Output<Node>& bias,
                       int64_t num_groups,
                       double epsilon);
    ~GroupNormalization() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    int64_t get_num_groups() const { return m_num_groups; }
    double get_epsilon() const { return m_epsilon; }

private:
    int64_t m_num_groups = 1;
    double m_epsilon = 1e-5;
};

}  // namespace qx::op::v12
