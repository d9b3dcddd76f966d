#pragma once
// qx::op::util::ConvertColorNV12Base: NV12 images to RGB or BGR.
//
// NV12 holds a full-resolution Y plane and a half-resolution plane of interleaved U, V pairs.
// Inputs, NHWC with H and W even: one plane [N, H * 3 / 2, W, 1] (Y rows, then UV rows), or two
// planes Y [N, H, W, 1] and UV [N, H / 2, W / 2, 2]. Output [N, H, W, 3] of the input's type,
// u8 or a real type (values 0 to 255). Each pixel converts with the BT.601 limited-range matrix
//   R = 1.164 (Y - 16) + 1.596 (V - 128)
//   G = 1.164 (Y - 16) - 0.391 (U - 128) - 0.813 (V - 128)
//   B = 1.164 (Y - 16) + 2.018 (U - 128)
// clamped to [0, 255] and, for u8, rounded to nearest.

#include "quorvix/op/op.hpp"

namespace qx::op::util {

class ConvertColorNV12Base : public Op {
public:
    QX_OP("ConvertColorNV12Base", "util");

    enum class ColorConversion : int { NV12_TO_RGB = 0, NV12_TO_BGR = 1 };

    ~ConvertColorNV12Base() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

protected:
    explicit ConvertColorNV12Base(ColorConversion format) : m_format(format) {}
    ConvertColorNV12Base(const Output<Node>& arg, ColorConversion format);
    ConvertColorNV12Base(const Output<Node>& arg_y, const Output<Node>& arg_uv, ColorConversion format);

    ColorConversion m_format = ColorConversion::NV12_TO_RGB;
};

}  // namespace qx::op::util
