#pragma once
// qx::op::util::ConvertColorI420Base: I420 images to RGB or BGR.
//
// I420 holds a full-resolution Y plane and half-resolution U and V planes. Inputs, NHWC with H
// and W even: one plane [N, H * 3 / 2, W, 1] (the Y plane, then the U plane, then the V plane,
// each chroma plane H / 2 x W / 2 elements in a row), or three planes Y [N, H, W, 1], U and V
// [N, H / 2, W / 2, 1]. Output [N, H, W, 3]; conversion as for NV12
// (convert_color_nv12_base.hpp).

#include "quorvix/op/op.hpp"

namespace qx::op::util {

class ConvertColorI420Base : public Op {
public:
    QX_OP("ConvertColorI420Base", "util");

    enum class ColorConversion : int { I420_TO_RGB = 0, I420_TO_BGR = 1 };

    ~ConvertColorI420Base() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

protected:
    explicit ConvertColorI420Base(ColorConversion format) : m_format(format) {}
    ConvertColorI420Base(const Output<Node>& arg, ColorConversion format);
    ConvertColorI420Base(const Output<Node>& arg_y,
                         const Output<Node>& arg_u,
                         const Output<Node>& arg_v,
                         ColorConversion format);

    ColorConversion m_format = ColorConversion::I420_TO_RGB;
};

}  // namespace qx::op::util
