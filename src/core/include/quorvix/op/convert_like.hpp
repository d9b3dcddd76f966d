#pragma once
// v1::ConvertLike: the data converted to the element type of a second input, whose values are
// not used. Conversion follows v0::Convert (element_convert.hpp).

#include "quorvix/op/op.hpp"

namespace qx::op::v1 {

class ConvertLike : public Op {
public:
    QX_OP("ConvertLike", "opset1");
    ConvertLike() = default;
    ConvertLike(const Output<Node>& data, const Output<Node>& like);
    ~ConvertLike() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
};

}  // namespace qx::op::v1
