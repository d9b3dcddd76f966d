#pragma once
// qx::op::v1::GroupConvolution: a convolution whose channels split into G groups, each
// convolved with its own filters. Data [N, C_IN, D1, ... Dn] and filters
// [G, C_OUT / G, C_IN / G, K1, ... Kn] give [N, C_OUT, O1, ... On], the lengths as for
// Convolution (convolution.hpp).

#include "quorvix/op/util/convolution_base.hpp"

namespace qx::op::v1 {

class GroupConvolution : public util::ConvolutionBase {
public:
    QX_OP("GroupConvolution", "opset1", util::ConvolutionBase);

    GroupConvolution() = default;
    GroupConvolution(const Output<Node>& data_batch,
                     const Output<Node>& filters,
                     const Strides& strides,
                     const CoordinateDiff& pads_begin,
                     const CoordinateDiff& pads_end,
                     const Strides& dilations,
                     const PadType& auto_pad = PadType::EXPLICIT);
    ~GroupConvolution() override;

    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v1
