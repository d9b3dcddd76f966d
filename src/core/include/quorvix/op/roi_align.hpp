#pragma once
// qx::op::v9::ROIAlign: pools regions of a feature map by bilinear sampling.
//
// Inputs: feature maps [N, C, H, W] and regions [R, 4] (x1, y1, x2, y2) of one real type, and
// batch_indices [R] (integers in [0, N); others fail evaluation). Output [R, C, pooled_h,
// pooled_w] of the maps' type.
// The corners scale by spatial_scale; "aligned_mode" "half_pixel" then shifts them by -0.5,
// "asymmetric" and "half_pixel_for_nn" do not and widen regions to at least 1 x 1. Each bin
// averages ("avg") or takes the largest ("max") of sampling_ratio x sampling_ratio samples
// (0: ceil(region length / pooled length) per axis), each sample bilinear over its four
// neighbours; samples more than one element outside the map (or at no number) count as 0. In
// "max" mode a sample is the largest of its four weighted neighbours. A region that would need
// more than 65536 samples per bin along an axis fails evaluation.

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op::v9 {

class ROIAlign : public Op {
public:
    QX_OP("ROIAlign", "opset9");

    enum class PoolingMode { AVG, MAX };
    enum class AlignedMode { ASYMMETRIC, HALF_PIXEL_FOR_NN, HALF_PIXEL };

    ROIAlign() = default;
    ROIAlign(const Output<Node>& input,
             const Output<Node>& rois,
             const Output<Node>& batch_indices,
             int pooled_h,
             int pooled_w,
             int sampling_ratio,
             float spatial_scale,
             PoolingMode mode,
             AlignedMode aligned_mode = AlignedMode::ASYMMETRIC);
    ~ROIAlign() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    int get_pooled_h() const { return m_pooled_h; }
    int get_pooled_w() const { return m_pooled_w; }
    int get_sampling_ratio() const { return m_sampling_ratio; }
    float get_spatial_scale() const { return m_spatial_scale; }
    PoolingMode get_mode() const { return m_mode; }
    AlignedMode get_aligned_mode() const { return m_aligned_mode; }

private:
    int m_pooled_h = 1;
    int m_pooled_w = 1;
    int m_sampling_ratio = 0;
    float m_spatial_scale = 1.0f;
    PoolingMode m_mode = PoolingMode::AVG;
    AlignedMode m_aligned_mode = AlignedMode::ASYMMETRIC;
};

}  // namespace qx::op::v9

namespace qx {

template <>
EnumNames<op::v9::ROIAlign::PoolingMode>& EnumNames<op::v9::ROIAlign::PoolingMode>::get();
template <>
EnumNames<op::v9::ROIAlign::AlignedMode>& EnumNames<op::v9::ROIAlign::AlignedMode>::get();

#define QX_ROI_ALIGN_ENUM_ADAPTER(E)                                                                        \
    template <>                                                                                             \
    class AttributeAdapter<op::v9::ROIAlign::E> : public EnumAttributeAdapterBase<op::v9::ROIAlign::E> {   \
    public:                                                                                                 \
        QX_RTTI("AttributeAdapter<op::v9::ROIAlign::" #E ">");                                             \
        explicit AttributeAdapter(op::v9::ROIAlign::E& value) : EnumAttributeAdapterBase<op::v9::ROIAlign::E>(value) {} \
    };
QX_ROI_ALIGN_ENUM_ADAPTER(PoolingMode)
QX_ROI_ALIGN_ENUM_ADAPTER(AlignedMode)
#undef QX_ROI_ALIGN_ENUM_ADAPTER

}  // namespace qx
