#pragma once
// ScatterNDUpdate: a copy of data in which the slices addressed by index tuples receive updates.
// Inputs: data (rank r), indices (integer, rank q >= 1, last dimension k <= r), updates of shape
// indices.shape[:-1] + data.shape[k:]. A negative coordinate counts from the end of its axis; one
// outside its axis fails the evaluation.
//   v3:  each slice is replaced (the last one written wins).
//   v15: "reduction" combines the updates with the data: "none", "sum", "sub", "prod", "min"
//        or "max".

#include <string>

#include "quorvix/op/op.hpp"

namespace qx::op {
namespace v3 {

class ScatterNDUpdate : public Op {
public:
    QX_OP("ScatterNDUpdate", "opset3");
    ScatterNDUpdate() = default;
    ScatterNDUpdate(const Output<Node>& data, const Output<Node>& indices, const Output<Node>& updates);
    ~ScatterNDUpdate() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

protected:
    std::string m_reduction = "none";
};

}  // namespace v3

namespace v15 {

class ScatterNDUpdate : public v3::ScatterNDUpdate {
public:
    QX_OP("ScatterNDUpdate", "opset15", v3::ScatterNDUpdate);
    ScatterNDUpdate() = default;
    ScatterNDUpdate(const Output<Node>& data,
                    const Output<Node>& indices,
                    const Output<Node>& updates,
                    const std::string& reduction = "none");
    ~ScatterNDUpdate() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

    const std::string& get_reduction() const { return m_reduction; }
    void set_reduction(const std::string& reduction) { m_reduction = reduction; }
};

}  // namespace v15
}  // namespace qx::op
