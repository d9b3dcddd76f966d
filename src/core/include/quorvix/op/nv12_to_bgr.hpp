#pragma once
// qx::op::v8::NV12toBGR: an NV12 image, one plane or Y and UV planes, to BGR
// (see util/convert_color_nv12_base.hpp).

#include "quorvix/op/util/convert_color_nv12_base.hpp"

namespace qx::op::v8 {

class NV12toBGR : public util::ConvertColorNV12Base {
public:
    QX_OP("NV12toBGR", "opset8", util::ConvertColorNV12Base);

    NV12toBGR();
    explicit NV12toBGR(const Output<Node>& arg);
    NV12toBGR(const Output<Node>& arg_y, const Output<Node>& arg_uv);
    ~NV12toBGR() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
};

}  // namespace qx::op::v8
