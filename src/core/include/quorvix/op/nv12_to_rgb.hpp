#pragma once
// qx::op::v8::NV12toRGB: an NV12 image, one plane or Y and UV planes, to RGB
// (see util/convert_color_nv12_base.hpp).

#include "quorvix/op/util/convert_color_nv12_base.hpp"

namespace qx::op::v8 {

class NV12toRGB : public util::ConvertColorNV12Base {
public:
    QX_OP("NV12toRGB", "opset8", util::ConvertColorNV12Base);

    NV12toRGB();
    explicit NV12toRGB(const Output<Node>& arg);
    NV12toRGB(const Output<Node>& arg_y, const Output<Node>& arg_uv);
    ~NV12toRGB() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
};

}  // namespace qx::op::v8
