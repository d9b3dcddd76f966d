#pragma once
// qx::op::v1::Convolution and qx::op::v1::ConvolutionBackpropData.
//
// Convolution: data [N, C_IN, D1, ... Dn] and filters [C_OUT, C_IN, K1, ... Kn] of one element
// type give [N, C_OUT, O1, ... On] (cross-correlation, as the frameworks define convolution),
// with Oi = floor((Di + pads - ((Ki - 1) * dilation + 1)) / stride) + 1 for explicit padding and
// ceil(Di / stride) for same_upper / same_lower.
//
// ConvolutionBackpropData (the transposed convolution): data [N, C_IN, X1, ... Xn], filters
// [C_IN, C_OUT, K1, ... Kn] and an optional 1-D output_shape [Y1, ... Yn] give
// [N, C_OUT, Y1, ... Yn]. Without output_shape,
//   Yi = stride * (Xi - 1) + (Ki - 1) * dilation + 1 - pads_begin - pads_end + output_padding
// with explicit padding ("valid": zero pads); same_upper / same_lower choose pads that make
// Yi = Xi * stride where the window allows. With output_shape the given pads are not used: the
// total padding stride * (Xi - 1) + (Ki - 1) * dilation + 1 + output_padding - Yi is split in
// halves, the odd element going to the end for same_upper and to the beginning otherwise.
// output_padding (empty: zeros) lengthens the result at the end.

#include "quorvix/op/util/convolution_base.hpp"

namespace qx::op::v1 {

class Convolution : public util::ConvolutionBase {
public:
    QX_OP("Convolution", "opset1", util::ConvolutionBase);

    Convolution() = default;
    Convolution(const Output<Node>& data_batch,
                const Output<Node>& filters,
                const Strides& strides,
                const CoordinateDiff& pads_begin,
                const CoordinateDiff& pads_end,
                const Strides& dilations,
                const PadType& auto_pad = PadType::EXPLICIT);
    ~Convolution() override;

    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

class ConvolutionBackpropData : public util::ConvolutionBase {
public:
    QX_OP("ConvolutionBackpropData", "opset1", util::ConvolutionBase);

    ConvolutionBackpropData() = default;
    ConvolutionBackpropData(const Output<Node>& data,
                            const Output<Node>& filters,
                            const Strides& strides,
                            const CoordinateDiff& pads_begin,
                            const CoordinateDiff& pads_end,
                            const Strides& dilations,
                            const PadType& auto_pad = PadType::EXPLICIT,
                            const CoordinateDiff& output_padding = {});
    ConvolutionBackpropData(const Output<Node>& data,
                            const Output<Node>& filters,
                            const Output<Node>& output_shape,
                            const Strides& strides,
                            const CoordinateDiff& pads_begin,
                            const CoordinateDiff& pads_end,
                            const Strides& dilations,
                            const PadType& auto_pad = PadType::EXPLICIT,
                            const CoordinateDiff& output_padding = {});
    ~ConvolutionBackpropData() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const CoordinateDiff& get_output_padding() const { return m_output_padding; }
    void set_output_padding(const CoordinateDiff& output_padding) { m_output_padding = output_padding; }

private:
    // The result shape and the pads used, for the given input shapes and output_shape values
    // (null when there is no output_shape input or its values are unknown).
    PartialShape infer(const PartialShape& data,
                       const PartialShape& filters,
                       const std::vector<int64_t>* output_shape,
                       Spatial& attrs,
                       CoordinateDiff& output_padding) const;

    CoordinateDiff m_output_padding;
};

}  // namespace qx::op::v1
