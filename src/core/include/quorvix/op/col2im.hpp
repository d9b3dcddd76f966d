#pragma once
// qx::op::v15::Col2Im: sliding blocks gathered back into an image, the inverse layout of an
// image-to-columns unfold. Overlapping blocks add up.
//
// Inputs: data [N, C * K, L] (or [C * K, L] without the batch), output_size and kernel_size (1-D
// integers of one value per spatial axis; K is the product of kernel_size). Attributes
// "strides", "dilations" (empty: ones), "pads_begin" and "pads_end" (empty: zeros), one value per
// spatial axis. Blocks along axis i:
//   B_i = (output_size[i] + pads_begin[i] + pads_end[i] - dilations[i] * (kernel_size[i] - 1) - 1)
//         / strides[i] + 1
// and L must be the product of the B_i. Output [N, C, output_size...]:
//   y[n, c, b * strides - pads_begin + k * dilations] += data[n, c * K + k, b]
// with k and b the row-major multi-indices of kernel offsets and blocks; positions outside the
// image are dropped.

#include "quorvix/base/shape.hpp"
#include "quorvix/base/strides.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op::v15 {

class Col2Im : public Op {
public:
    QX_OP("Col2Im", "opset15");
    Col2Im() = default;
    Col2Im(const Output<Node>& data,
           const Output<Node>& output_size,
           const Output<Node>& kernel_size,
           const Strides& strides = {},
           const Strides& dilations = {},
           const Shape& pads_begin = {},
           const Shape& pads_end = {});
    ~Col2Im() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Strides& get_strides() const { return m_strides; }
    const Strides& get_dilations() const { return m_dilations; }
    const Shape& get_pads_begin() const { return m_pads_begin; }
    const Shape& get_pads_end() const { return m_pads_end; }

private:
    Strides m_strides;
    Strides m_dilations;
    Shape m_pads_begin;
    Shape m_pads_end;
};

}  // namespace qx::op::v15
