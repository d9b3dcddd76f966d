#pragma once
// qx::op::v8::I420toBGR: an I420 image, one plane or Y, U and V planes, to BGR
// (see util/convert_color_i420_base.hpp).

#include "quorvix/op/util/convert_color_i420_base.hpp"

namespace qx::op::v8 {

class I420toBGR : public util::ConvertColorI420Base {
public:
    QX_OP("I420toBGR", "opset8", util::ConvertColorI420Base);

    I420toBGR();
    explicit I420toBGR(const Output<Node>& arg);
    I420toBGR(const Output<Node>& arg_y, const Output<Node>& arg_u, const Output<Node>& arg_v);
    ~I420toBGR() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
};

}  // namespace qx::op::v8
