#pragma once
// Deformable 2-D convolution: a grouped convolution whose kernel taps are moved, per output
// position, by learned offsets and weighted by an optional mask. No opset holds it; front ends
// build it.
//
// Inputs (one floating-point type):
//   0 data     [N, C, H, W]
//   1 filters  [O, C / group, kH, kW]
//   2 offsets  [N, offset_group * kH * kW * 2, oH, oW]: (dy, dx) of each tap, tap-major
//   3 bias     [O], or a scalar added to every output
//   4 mask     [N, offset_group * kH * kW, oH, oW], or a scalar weighing every tap
// Output [N, O, oH, oW], oH = (H + pad_top + pad_bottom - ((kH - 1) * dilation + 1)) / stride + 1
// (and likewise oW). The tap (a, b) of output (i, j) reads the data at
// (i * stride_h - pad_top + a * dilation_h + dy, j * stride_w - pad_left + b * dilation_w + dx),
// bilinearly, with zeros outside the image. Input channel c uses the offsets of the group
// c / (C / offset_group).
// Attributes: "strides", "pads_begin", "pads_end", "dilations" (2 each), "group", "offset_group".

#include "quorvix/base/coordinate_diff.hpp"
#include "quorvix/base/strides.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op::internal {

class DeformConv : public Op {
public:
    QX_OP("DeformConv", "internal");

    struct Attributes {
        Strides strides{1, 1};
        CoordinateDiff pads_begin{0, 0};
        CoordinateDiff pads_end{0, 0};
        Strides dilations{1, 1};
        int64_t group = 1;
        int64_t offset_group = 1;
    };

    DeformConv() = default;
    DeformConv(const OutputVector& args, const Attributes& attributes);
    ~DeformConv() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Attributes& get_attributes() const { return m_attributes; }

private:
    Attributes m_attributes;
};

}  // namespace qx::op::internal
