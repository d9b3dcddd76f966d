#pragma once
// v0::TensorIterator: runs its body once per part of its sliced inputs (all sliced inputs must
// give the same number of parts; validation needs their lengths along the axes). Merged inputs
// carry values from one iteration to the next. Attributes: "body", "input_descriptions",
// "output_descriptions".

#include "quorvix/op/util/sub_graph_base.hpp"

namespace qx::op::v0 {

class TensorIterator : public util::SubGraphOp {
public:
    QX_OP("TensorIterator", "opset1", util::SubGraphOp);
    TensorIterator() = default;
    explicit TensorIterator(const OutputVector& values);
    ~TensorIterator() override;

    const std::shared_ptr<Model>& get_body() const { return get_function(); }
    void set_body(const std::shared_ptr<Model>& body) { set_function(body); }

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    void evaluate_with(TensorVector& outputs, const TensorVector& inputs, const BodyRunner& run) const override;
};

}  // namespace qx::op::v0
