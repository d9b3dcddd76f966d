#pragma once
// Softmax along one axis: exp(x - max) / sum(exp(x - max)) over each line of that axis.
//   qx::op::v1::Softmax   attribute "axis" (unsigned, below the input's rank)
//   qx::op::v8::Softmax   attribute "axis" (in [-rank, rank - 1]; negative counts from the end)

#include <cstdint>

#include "quorvix/op/op.hpp"

namespace qx::op {

namespace v1 {

class Softmax : public Op {
public:
    QX_OP("Softmax", "opset1");
    Softmax() = default;
    Softmax(const Output<Node>& arg, size_t axis = 1);
    ~Softmax() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    size_t get_axis() const { return m_axis; }
    void set_axis(size_t axis) { m_axis = axis; }

private:
    size_t m_axis = 1;
};

}  // namespace v1

namespace v8 {

class Softmax : public Op {
public:
    QX_OP("Softmax", "opset8");
    Softmax() = default;
    Softmax(const Output<Node>& arg, int64_t axis = 1);
    ~Softmax() override;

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

}  // namespace v8
}  // namespace qx::op
