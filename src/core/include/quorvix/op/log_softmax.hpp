#pragma once
// qx::op::v5::LogSoftmax: x - max - ln(sum(exp(x - max))) over each line of one axis. Attribute
// "axis" (in [-rank, rank - 1]; negative counts from the end).

#include <cstdint>

#include "quorvix/op/op.hpp"

namespace qx::op::v5 {

class LogSoftmax : public Op {
public:
    QX_OP("LogSoftmax", "opset5");
    LogSoftmax() = default;
    LogSoftmax(const Output<Node>& arg, int64_t axis);
    ~LogSoftmax() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    int64_t get_axis() const { return m_axis; }
    void set_axis(int64_t axis) { m_axis = axis; }

private:
    int64_t m_axis = 1;
};

}  // namespace qx::op::v5
