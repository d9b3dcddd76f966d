#pragma once
// qx::op::v0::PRelu: x for x >= 0, slope * x otherwise. Inputs: data and slope, of one element
// type. A 1D slope whose length is the data's channel dimension (axis 1, data of rank 2 or more)
// applies per channel; any other slope broadcasts to the data numpy-style (aligned on the last
// axis), so a slope of shape [C, 1, 1] also works per channel of NCHW data.

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class PRelu : public Op {
public:
    QX_OP("PRelu", "opset1");
    PRelu() = default;
    PRelu(const Output<Node>& data, const Output<Node>& slope);
    ~PRelu() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v0
