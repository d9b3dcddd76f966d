#pragma once
// v8::If: runs its then body (number 0) when input 0, a boolean scalar, is true, else its else
// body (number 1). Further inputs feed body parameters (invariant input descriptions); each
// output takes a result of whichever body ran (body output descriptions). Output types are the
// merge of both bodies' results (the chosen body's alone when the condition is a constant).
// Attributes: the bodies "then_body" and "else_body", the descriptions "then_inputs",
// "else_inputs", "then_outputs" and "else_outputs".

#include "quorvix/op/util/multi_subgraph_base.hpp"

namespace qx::op::v8 {

class If : public util::MultiSubGraphOp {
public:
    QX_OP("If", "opset8", util::MultiSubGraphOp);
    enum BodyIndexes { THEN_BODY_INDEX = 0, ELSE_BODY_INDEX = 1 };

    If();
    explicit If(const Output<Node>& execution_condition);
    ~If() override;

    const std::shared_ptr<Model>& get_then_body() const { return get_function(THEN_BODY_INDEX); }
    const std::shared_ptr<Model>& get_else_body() const { return get_function(ELSE_BODY_INDEX); }
    void set_then_body(const std::shared_ptr<Model>& body) { set_function(THEN_BODY_INDEX, body); }
    void set_else_body(const std::shared_ptr<Model>& body) { set_function(ELSE_BODY_INDEX, body); }

    // `value` becomes a new input, feeding each given parameter (none for an empty pointer).
    void set_input(const Output<Node>& value,
                   const std::shared_ptr<v0::Parameter>& then_parameter,
                   const std::shared_ptr<v0::Parameter>& else_parameter);
    // A new output taking `then_result` or `else_result`, whichever body runs.
    Output<Node> set_output(const std::shared_ptr<v0::Result>& then_result,
                            const std::shared_ptr<v0::Result>& else_result);

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    void evaluate_with(TensorVector& outputs, const TensorVector& inputs, const BodyRunner& run) const override;
};

}  // namespace qx::op::v8
