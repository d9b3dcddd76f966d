#pragma once
// qx::op::v0::LRN: local response normalisation,
//   y = x / (bias + alpha / size^n * sum of x^2 over the window)^beta
// where the window spans `size` positions along each of the n axes of input 1 (for axis i the
// positions i - (size - 1) / 2 up to i + size / 2, those outside the data left out). Inputs: data
// (floating point) and axes (1-D integer, negative counting from the end; constant for static
// shapes of evaluation). Attributes "alpha", "beta", "bias" (float) and "size" (positive).

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class LRN : public Op {
public:
    QX_OP("LRN", "opset1");
    LRN() = default;
    LRN(const Output<Node>& data, const Output<Node>& axes, double alpha, double beta, double bias, size_t size);
    ~LRN() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    double get_alpha() const { return m_alpha; }
    double get_beta() const { return m_beta; }
    double get_bias() const { return m_bias; }
    size_t get_nsize() const { return m_size; }

private:
    double m_alpha = 1;
    double m_beta = 0.5;
    double m_bias = 1;
    size_t m_size = 1;
};

}  // namespace qx::op::v0
