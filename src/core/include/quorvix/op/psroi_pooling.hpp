#pragma once
// qx::op::v0::PSROIPooling: position-sensitive region pooling.
//
// Inputs: feature maps [N, C, H, W] and regions [R, 5], each (batch index, x1, y1, x2, y2), of
// real element types. Output [R, output_dim, group_size, group_size] of the maps' type.
// mode "average": C = output_dim * group_size^2. The corners are rounded, the end corner moved
//   one past, both scaled by spatial_scale; the region (at least 0.1 wide and high) splits into
//   group_size x group_size bins, and output (c, i, j) averages bin (i, j) of input channel
//   (c * group_size + i) * group_size + j over the map pixels it covers (0 when none).
// mode "bilinear": C = output_dim * spatial_bins_y * spatial_bins_x. The scaled region splits
//   into spatial_bins_y x spatial_bins_x sub-boxes; in each, output (c, i, j) samples input
//   channel (c * spatial_bins_y + by) * spatial_bins_x + bx at point (i, j) of a group_size x
//   group_size grid spanning the sub-box (its centre for group_size 1), by bilinear
//   interpolation with coordinates clamped to the map; the output is the mean over sub-boxes.
// A batch index outside [0, N) fails evaluation.

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class PSROIPooling : public Op {
public:
    QX_OP("PSROIPooling", "opset1");

    PSROIPooling() = default;
    PSROIPooling(const Output<Node>& input,
                 const Output<Node>& coords,
                 size_t output_dim,
                 size_t group_size,
                 float spatial_scale,
                 int spatial_bins_x,
                 int spatial_bins_y,
                 const std::string& mode);
    ~PSROIPooling() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    size_t get_output_dim() const { return m_output_dim; }
    void set_output_dim(size_t output_dim) { m_output_dim = output_dim; }
    size_t get_group_size() const { return m_group_size; }
    void set_group_size(size_t group_size) { m_group_size = group_size; }
    float get_spatial_scale() const { return m_spatial_scale; }
    void set_spatial_scale(float scale) { m_spatial_scale = scale; }
    int get_spatial_bins_x() const { return m_spatial_bins_x; }
    void set_spatial_bins_x(int bins) { m_spatial_bins_x = bins; }
    int get_spatial_bins_y() const { return m_spatial_bins_y; }
    void set_spatial_bins_y(int bins) { m_spatial_bins_y = bins; }
    const std::string& get_mode() const { return m_mode; }
    void set_mode(const std::string& mode) { m_mode = mode; }

private:
    size_t m_output_dim = 0;
    size_t m_group_size = 1;
    float m_spatial_scale = 0.0f;
    int m_spatial_bins_x = 1;
    int m_spatial_bins_y = 1;
    std::string m_mode = "average";
};

}  // namespace qx::op::v0
