#pragma once
// GatherElements: out[i0..i(r-1)] = data[i0..indices[i0..i(r-1)]..i(r-1)], the index replacing the
// coordinate of "axis". Inputs: data, indices (integer, same rank as data; every dimension but the
// axis no larger than data's). The output has the indices' shape and data's element type. A
// negative index counts from the end of the axis; one outside the axis fails the evaluation.

#include "quorvix/op/op.hpp"

namespace qx::op::v6 {

class GatherElements : public Op {
public:
    QX_OP("GatherElements", "opset6");
    GatherElements() = default;
    GatherElements(const Output<Node>& data, const Output<Node>& indices, int64_t axis);
    ~GatherElements() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    int64_t get_axis() const { return m_axis; }
    void set_axis(int64_t axis) { m_axis = axis; }

private:
    int64_t m_axis = 0;
};

}  // namespace qx::op::v6
