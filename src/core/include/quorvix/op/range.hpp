#pragma once
// v4::Range: the numbers start, start + step, ... up to stop (excluded), as a 1-D tensor.
// Inputs: start, stop, step (numeric scalars; step is never 0). Attribute "output_type" (a
// numeric type). The count is ceil((stop - start) / step), or 0 when that is negative. For an
// integer output type the inputs are first converted to it (reals truncated toward zero) and
// the values computed exactly; for a real output type they are computed in double and rounded
// once.

#include "quorvix/op/op.hpp"

namespace qx::op::v4 {

class Range : public Op {
public:
    QX_OP("Range", "opset4");
    Range() = default;
    Range(const Output<Node>& start, const Output<Node>& stop, const Output<Node>& step,
          const element::Type& output_type);
    ~Range() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    const element::Type& get_output_type() const { return m_output_type; }
    void set_output_type(const element::Type& output_type) { m_output_type = output_type; }
    using Node::set_output_type;

private:
    element::Type m_output_type = element::i64;
};

}  // namespace qx::op::v4
