#pragma once
// ScatterElementsUpdate: a copy of data in which, for every element of indices,
// out[.. indices[c] ..] (the index replacing the coordinate of the axis) receives updates[c].
// Inputs: data, indices (integer, the rank of data), updates (the indices' shape, data's type),
// axis (integer scalar; negative counts from the end). A negative index counts from the end of
// the axis; one outside the axis fails the evaluation.
//   v3:  each update replaces the element (the last one written wins).
//   v12: "reduction" combines the updates written to one element: "none", "sum", "prod",
//        "min", "max" or "mean"; with "use_init_val" false the element's own value does not
//        take part (the first update starts the reduction).

#include <string>

#include "quorvix/op/op.hpp"

namespace qx::op {
namespace v3 {

class ScatterElementsUpdate : public Op {
public:
    QX_OP("ScatterElementsUpdate", "opset3");
    ScatterElementsUpdate() = default;
    ScatterElementsUpdate(const Output<Node>& data,
                          const Output<Node>& indices,
                          const Output<Node>& updates,
                          const Output<Node>& axis);
    ~ScatterElementsUpdate() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

protected:
    std::string m_reduction = "none";
    bool m_use_init_val = true;
};

}  // namespace v3

namespace v12 {

class ScatterElementsUpdate : public v3::ScatterElementsUpdate {
public:
    QX_OP("ScatterElementsUpdate", "opset12", v3::ScatterElementsUpdate);
    ScatterElementsUpdate() = default;
    ScatterElementsUpdate(const Output<Node>& data,
                          const Output<Node>& indices,
                          const Output<Node>& updates,
                          const Output<Node>& axis,
                          const std::string& reduction = "none",
                          bool use_init_val = true);
    ~ScatterElementsUpdate() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

    const std::string& get_reduction() const { return m_reduction; }
    void set_reduction(const std::string& reduction) { m_reduction = reduction; }
    bool get_use_init_val() const { return m_use_init_val; }
    void set_use_init_val(bool use_init_val) { m_use_init_val = use_init_val; }
};

}  // namespace v12
}  // namespace qx::op
