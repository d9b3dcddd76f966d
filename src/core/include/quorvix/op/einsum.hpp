#pragma once
// Einsum: products and sums over labelled axes, by an equation such as "bij,bjk->bik".
// One comma-separated term of lower- or upper-case letters per input, optionally "->" and the
// output's term; "..." stands for the axes no letter names (broadcast between inputs). Without
// "->" the output holds, in alphabetical order, the letters that occur once, after the "..."
// axes. A letter repeated within one term takes the diagonal; letters missing from the output
// are summed. Spaces are ignored. An equation that does not parse fails validation.

#include <string>
#include <vector>

#include "quorvix/op/op.hpp"

namespace qx::op::v7 {

class Einsum : public Op {
public:
    QX_OP("Einsum", "opset7");
    Einsum() = default;
    Einsum(const OutputVector& inputs, const std::string& equation);
    ~Einsum() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    const std::string& get_equation() const { return m_equation; }
    void set_equation(const std::string& equation) { m_equation = equation; }

    // The terms of the inputs and the output's term, with an implicit output made explicit and
    // the spaces removed; "..." stays as it is written. Throws qx::Exception on a malformed
    // equation.
    static void parse_equation(const std::string& equation, std::vector<std::string>& input_terms, std::string& output_term);

private:
    std::string m_equation;
};

}  // namespace qx::op::v7
