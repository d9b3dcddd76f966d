/*
 * A one-input node computing Elu per element. It inherits validation from
 * UnaryElementwiseArithmetic, and alpha is its only state of its own.
 */
#pragma once
// qx::op::v0::Elu: x for x > 0, alpha * (exp(x) - 1) otherwise. Attribute "alpha" (double).

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::op::v0 {

class Elu : public util::UnaryElementwiseArithmetic {
public:
    QX_OP("Elu", "opset1", util::UnaryElementwiseArithmetic);
    Elu() = default;
    Elu(const Output<Node>& data, double alpha);
    ~Elu() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    double get_alpha() const { return m_alpha; }
    // Only assigns, so the node is not revalidated.
    void set_alpha(double alpha) { m_alpha = alpha; }

private:
    // Nodes built without an alpha, such as by the default constructor, use 1.0.
    double m_alpha = 1.0;
};

}  // namespace qx::op::v0
