#pragma once
// OneHot: a new axis "axis" of length depth, holding on_value where the coordinate along it equals
// the index and off_value elsewhere. Inputs: indices (integer), depth (integer scalar, >= 0),
// on_value and off_value (scalars of the output's element type).
//   v1:  an index outside [0, depth) gives off_value everywhere along the new axis.
//   v16: "negative_indices_mode": "ignore_negative" (as v1) or "normalize" (a negative index
//        counts from the end, so -1 is depth - 1).

#include <string>

#include "quorvix/op/op.hpp"

namespace qx::op {
namespace v1 {

class OneHot : public Op {
public:
    QX_OP("OneHot", "opset1");
    OneHot() = default;
    OneHot(const Output<Node>& indices,
           const Output<Node>& depth,
           const Output<Node>& on_value,
           const Output<Node>& off_value,
           int64_t axis);
    ~OneHot() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    int64_t get_axis() const { return m_axis; }
    void set_axis(int64_t axis) { m_axis = axis; }

protected:
    int64_t m_axis = -1;
    std::string m_negative_indices_mode = "ignore_negative";
};

}  // namespace v1

namespace v16 {

class OneHot : public v1::OneHot {
public:
    QX_OP("OneHot", "opset16", v1::OneHot);
    OneHot() = default;
    OneHot(const Output<Node>& indices,
           const Output<Node>& depth,
           const Output<Node>& on_value,
           const Output<Node>& off_value,
           int64_t axis,
           const std::string& negative_indices_mode = "ignore_negative");
    ~OneHot() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

    const std::string& get_negative_indices_mode() const { return m_negative_indices_mode; }
    void set_negative_indices_mode(const std::string& mode) { m_negative_indices_mode = mode; }
};

}  // namespace v16
}  // namespace qx::op
