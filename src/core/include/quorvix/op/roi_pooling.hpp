#pragma once
// qx::op::v0::ROIPooling: pools regions of a feature map to a fixed size.
//
// Inputs: feature maps [N, C, H, W] and regions [R, 5], each (batch index, x1, y1, x2, y2), of
// real element types. Output [R, C, output_size[0], output_size[1]] of the maps' type.
// method "max": corners scaled by spatial_scale and rounded; the region (at least 1 x 1, corners
//   included) splits into output_size bins (start rounded down, end up, clipped to the map), each
//   giving its maximum, 0 when empty.
// method "bilinear": corners in coordinates normalised to [0, 1] across the map; the output is
//   the region resized by bilinear interpolation onto an output_size grid whose corners are the
//   region's (a single row or column samples the centre); points outside the map give 0.
// A batch index outside [0, N) fails evaluation.

#include "quorvix/base/shape.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class ROIPooling : public Op {
public:
    QX_OP("ROIPooling", "opset1");

    ROIPooling() = default;
    ROIPooling(const Output<Node>& input,
               const Output<Node>& coords,
               const Shape& output_size,
               float spatial_scale,
               const std::string& method = "max");
    ~ROIPooling() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Shape& get_output_size() const { return m_output_size; }
    void set_output_size(const Shape& output_size) { m_output_size = output_size; }
    float get_spatial_scale() const { return m_spatial_scale; }
    void set_spatial_scale(float scale) { m_spatial_scale = scale; }
    const std::string& get_method() const { return m_method; }
    void set_method(const std::string& method) { m_method = method; }

private:
    Shape m_output_size{0, 0};
    float m_spatial_scale = 0.0f;
    std::string m_method = "max";
};

}  // namespace qx::op::v0
