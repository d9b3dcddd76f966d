#pragma once
// Classification of real values, element by element, into a boolean tensor of the input's shape:
//
//   qx::op::v10::IsFinite   neither infinite nor NaN
//   qx::op::v10::IsNaN      NaN
//   qx::op::v10::IsInf      infinite; attributes "detect_negative" and "detect_positive" (both
//                           true by default) choose which infinities count.
//
// The input must have a real (or dynamic) element type.

#include "quorvix/op/op.hpp"

namespace qx::op::v10 {

class IsFinite : public Op {
public:
    QX_OP("IsFinite", "opset10");
    IsFinite() = default;
    explicit IsFinite(const Output<Node>& data);
    ~IsFinite() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

class IsNaN : public Op {
public:
    QX_OP("IsNaN", "opset10");
    IsNaN() = default;
    explicit IsNaN(const Output<Node>& data);
    ~IsNaN() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

class IsInf : public Op {
public:
    struct Attributes {
        bool detect_negative = true;
        bool detect_positive = true;
    };

    QX_OP("IsInf", "opset10");
    IsInf() = default;
    explicit IsInf(const Output<Node>& data);
    IsInf(const Output<Node>& data, const Attributes& attributes);
    ~IsInf() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Attributes& get_attributes() const { return m_attributes; }
    void set_attributes(const Attributes& attributes) { m_attributes = attributes; }

private:
    Attributes m_attributes;
};

}  // namespace qx::op::v10
