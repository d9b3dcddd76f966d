#pragma once
// Interpolate (resizing along chosen axes); the rules are in util/interpolate_base.hpp.
//
// v4 inputs: data, sizes (1-D integers), scales (1-D reals), optional axes (1-D integers); the
// shape_calculation_mode picks sizes or scales, the other is ignored.
// v11 inputs: data, sizes or scales (integers for "sizes", reals for "scales"), optional axes,
// and for "tf_crop_and_resize" the roi (1-D reals: the starts, then the ends, of the listed
// axes; axes must then be given).
// Without axes every axis is listed. Constant sizes, scales and axes give a static result
// shape; otherwise the listed (or, for unknown axes, all) lengths become dynamic.

#include "quorvix/op/util/interpolate_base.hpp"

namespace qx::op::v4 {

class Interpolate : public util::InterpolateBase {
public:
    QX_OP("Interpolate", "opset4", util::InterpolateBase);

    Interpolate() = default;
    Interpolate(const Output<Node>& image,
                const Output<Node>& output_shape,
                const Output<Node>& scales,
                const Output<Node>& axes,
                const InterpolateAttrs& attrs);
    Interpolate(const Output<Node>& image,
                const Output<Node>& output_shape,
                const Output<Node>& scales,
                const InterpolateAttrs& attrs);
    ~Interpolate() override;

    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

protected:
    Targets read_targets(const TensorVector& inputs) const override;
};

}  // namespace qx::op::v4

namespace qx::op::v11 {

class Interpolate : public util::InterpolateBase {
public:
    QX_OP("Interpolate", "opset11", util::InterpolateBase);

    Interpolate() = default;
    Interpolate(const Output<Node>& image,
                const Output<Node>& scales_or_sizes,
                const Output<Node>& axes,
                const InterpolateAttrs& attrs);
    Interpolate(const Output<Node>& image, const Output<Node>& scales_or_sizes, const InterpolateAttrs& attrs);
    Interpolate(const Output<Node>& image,
                const Output<Node>& scales_or_sizes,
                const Output<Node>& axes,
                const Output<Node>& roi,
                const InterpolateAttrs& attrs);
    ~Interpolate() override;

    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

protected:
    Targets read_targets(const TensorVector& inputs) const override;
};

}  // namespace qx::op::v11
