/*
 * Shape inference and reference evaluation for ROIPooling and PSROIPooling, which pool (N, C, H,
 * W) feature maps over a list of regions shaped [R, 5]. Both ops validate their two inputs through
 * check_region_inputs. It returns a rank-4 map shape and the region count R, which becomes the
 * first output dimension. Evaluation goes through run: run checks both element types, prepares the
 * output, and calls a kernel in double for f64 maps or in float otherwise. Each op's evaluate then
 * picks its reference kernel from its method or mode string.
 */
#include "quorvix/reference/roi_pooling.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/psroi_pooling.hpp"
#include "quorvix/op/roi_pooling.hpp"
#include "util/eval.hpp"

namespace qx::op::v0 {

namespace {

// A dynamic type is accepted during validation because it may still resolve to a real type.
bool is_real_or_dynamic(const element::Type& type) {
    return type.is_dynamic() || type.is_real();
}

// Checks the two inputs shared by the region poolings; returns the maps' shape with rank 4 and
// the number of regions.
std::pair<PartialShape, Dimension> check_region_inputs(const Node* node) {
    NODE_VALIDATION_CHECK(node, node->get_input_size() == 2, node->get_type_name(), " takes two inputs; it has ",
                          node->get_input_size(), ".");
    const auto& maps_type = node->get_input_element_type(0);
    const auto& rois_type = node->get_input_element_type(1);
    NODE_VALIDATION_CHECK(node, is_real_or_dynamic(maps_type) && is_real_or_dynamic(rois_type),
                          "Feature maps and regions must be of real element types; got ", maps_type, " and ", rois_type,
                          ".");
    const auto& maps = node->get_input_partial_shape(0);
    const auto& rois = node->get_input_partial_shape(1);
    // compatible(4) also holds for a dynamic rank, so unknown shapes pass here.
    NODE_VALIDATION_CHECK(node, maps.rank().compatible(4), "The feature maps must have rank 4 (N, C, H, W); got ", maps,
                          ".");
    // The second region dimension is only checked when the rank is static.
    NODE_VALIDATION_CHECK(node, rois.rank().compatible(2) && (rois.rank().is_dynamic() || rois[1].compatible(5)),
                          "The regions must have shape [R, 5]; got ", rois, ".");
    // A dynamic-rank map shape becomes a dynamic rank-4 shape, so callers can index maps[1]. The
    // region count is a dynamic Dimension when the regions' rank is unknown.
    return {maps.rank().is_static() ? maps : PartialShape::dynamic(4), rois.rank().is_static() ? rois[0] : Dimension()};
}

bool evaluable(const element::Type& type) {
    // Accepts the types that eval::is_float_computed reports, plus f64.
    return eval::is_float_computed(type) || type == element::f64;
}

reference::RoiMaps maps_of(const Shape& shape) {
    // Expects a four-dimensional shape in (N, C, H, W) order.
    return {shape[0], shape[1], shape[2], shape[3]};
}

// Runs `kernel(data, rois, count, out)` in the computation type of the maps.
template <class Kernel>
bool run(TensorVector& outputs, const TensorVector& inputs, const Shape& out_shape, Kernel&& kernel) {
    const auto& type = inputs[0].get_element_type();
    // The regions may have a different evaluable type from the maps, but both are read in the
    // maps' computation type T.
    if (!evaluable(type) || !evaluable(inputs[1].get_element_type()))
        return false;
    qx::prepare_output(outputs[0], type, out_shape);
    // The argument only selects T, so both branches share one body.
    const auto compute = [&](auto zero) {
        using T = decltype(zero);
        eval::Input<T> data(inputs[0]), rois(inputs[1]);
        eval::Output<T> out(outputs[0]);
        // The region count passed to the kernel is the first dimension of the regions tensor.
        kernel(data.data(), rois.data(), inputs[1].get_shape()[0], out.data());
        // commit runs only after the kernel has filled out.data().
        out.commit();
    };
    // f64 maps compute in double and every other accepted type in float.
    if (type == element::f64)
        compute(double{});
    else
        compute(float{});
    return true;
}

}  // namespace

// --- ROIPooling --------------------------------------------------------------------------------

ROIPooling::ROIPooling(const Output<Node>& input,
                       const Output<Node>& coords,
                       const Shape& output_size,
                       float spatial_scale,
                       const std::string& method)
    : Op({input, coords}),
      m_output_size(output_size),
      m_spatial_scale(spatial_scale),
      m_method(method) {
    constructor_validate_and_infer_types();
}

ROIPooling::~ROIPooling() = default;

bool ROIPooling::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("output_size", m_output_size);
    visitor.on_attribute("spatial_scale", m_spatial_scale);
    visitor.on_attribute("method", m_method);
    return true;
}

void ROIPooling::validate_and_infer_types() {
    const auto [maps, regions] = check_region_inputs(this);
    // output_size holds the pooled height and width, in that order.
    NODE_VALIDATION_CHECK(this, m_output_size.size() == 2 && m_output_size[0] > 0 && m_output_size[1] > 0,
                          "The output size must be two positive lengths; got ", m_output_size, ".");
    NODE_VALIDATION_CHECK(this, m_spatial_scale > 0, "The spatial scale must be positive; got ", m_spatial_scale, ".");
    NODE_VALIDATION_CHECK(this, m_method == "max" || m_method == "bilinear",
                          "The pooling method must be \"max\" or \"bilinear\"; got \"", m_method, "\".");
    // The output is {R, C, ph, pw}: maps {1,256,38,50} with 100 regions and output_size {7,7} give
    // {100,256,7,7}.
    const auto out = PartialShape{regions, maps[1], Dimension(static_cast<int64_t>(m_output_size[0])),
                                  Dimension(static_cast<int64_t>(m_output_size[1]))};
    set_output_type(0, get_input_element_type(0), out);
}

std::shared_ptr<Node> ROIPooling::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "ROIPooling takes two inputs; ", inputs.size(), " given.");
    return std::make_shared<ROIPooling>(inputs[0], inputs[1], m_output_size, m_spatial_scale, m_method);
}

bool ROIPooling::has_evaluate() const {
    // Only the maps' type is checked here; evaluate also checks the regions' type and returns
    // false if it is not evaluable.
    return evaluable(get_input_element_type(0));
}

bool ROIPooling::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 2 || outputs.size() != 1)
        return false;
    const Shape& data = inputs[0].get_shape();
    const size_t ph = m_output_size[0], pw = m_output_size[1];
    // The shape is rebuilt from the concrete input shapes rather than the inferred output shape.
    const Shape out{inputs[1].get_shape()[0], data[1], ph, pw};
    const bool max = m_method == "max";
    const double scale = m_spatial_scale;
    // The max kernel takes the spatial scale, while the bilinear kernel is called without it.
    return run(outputs, inputs, out, [&](const auto* d, const auto* r, size_t count, auto* o) {
        if (max)
            reference::roi_pooling_max(d, r, count, o, maps_of(data), ph, pw, scale);
        else
            reference::roi_pooling_bilinear(d, r, count, o, maps_of(data), ph, pw);
    });
}

// --- PSROIPooling ------------------------------------------------------------------------------

PSROIPooling::PSROIPooling(const Output<Node>& input,
                           const Output<Node>& coords,
                           size_t output_dim,
                           size_t group_size,
                           float spatial_scale,
                           int spatial_bins_x,
                           int spatial_bins_y,
                           const std::string& mode)
    : Op({input, coords}),
      m_output_dim(output_dim),
      m_group_size(group_size),
      m_spatial_scale(spatial_scale),
      m_spatial_bins_x(spatial_bins_x),
      m_spatial_bins_y(spatial_bins_y),
      m_mode(mode) {
    constructor_validate_and_infer_types();
}

PSROIPooling::~PSROIPooling() = default;

bool PSROIPooling::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("output_dim", m_output_dim);
    visitor.on_attribute("group_size", m_group_size);
    visitor.on_attribute("spatial_scale", m_spatial_scale);
    visitor.on_attribute("mode", m_mode);
    visitor.on_attribute("spatial_bins_x", m_spatial_bins_x);
    visitor.on_attribute("spatial_bins_y", m_spatial_bins_y);
    return true;
}

void PSROIPooling::validate_and_infer_types() {
    const auto [maps, regions] = check_region_inputs(this);
    NODE_VALIDATION_CHECK(this, m_mode == "average" || m_mode == "bilinear",
                          "The pooling mode must be \"average\" or \"bilinear\"; got \"", m_mode, "\".");
    NODE_VALIDATION_CHECK(this, m_output_dim > 0 && m_group_size > 0, "output_dim and group_size must be positive; got ",
                          m_output_dim, " and ", m_group_size, ".");
    NODE_VALIDATION_CHECK(this, m_spatial_scale > 0, "The spatial scale must be positive; got ", m_spatial_scale, ".");
    // In average mode each output channel draws on group_size squared input channels; bilinear
    // mode replaces that with spatial_bins_x times spatial_bins_y.
    size_t per_output = m_group_size * m_group_size;
    if (m_mode == "bilinear") {
        NODE_VALIDATION_CHECK(this, m_spatial_bins_x > 0 && m_spatial_bins_y > 0,
                              "spatial_bins_x and spatial_bins_y must be positive; got ", m_spatial_bins_x, " and ",
                              m_spatial_bins_y, ".");
        per_output = static_cast<size_t>(m_spatial_bins_x) * static_cast<size_t>(m_spatial_bins_y);
    }
    // For output_dim 21 and group_size 7 in average mode, the maps need 21 * 49 = 1029 channels.
    // In bilinear mode with 3 by 3 bins they need 21 * 9 = 189.
    const auto expected = static_cast<int64_t>(m_output_dim * per_output);
    NODE_VALIDATION_CHECK(this, maps[1].compatible(expected), "The feature maps have ", maps[1], " channels; ", expected,
                          " expected (output_dim ", m_output_dim, " times ", per_output, ").");
    const auto group = static_cast<int64_t>(m_group_size);
    // The output is {R, output_dim, group_size, group_size} in both modes, even when bilinear mode
    // counts channels by bins.
    set_output_type(0, get_input_element_type(0),
                    PartialShape{regions, Dimension(static_cast<int64_t>(m_output_dim)), group, group});
}

std::shared_ptr<Node> PSROIPooling::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "PSROIPooling takes two inputs; ", inputs.size(), " given.");
    return std::make_shared<PSROIPooling>(inputs[0], inputs[1], m_output_dim, m_group_size, m_spatial_scale,
                                          m_spatial_bins_x, m_spatial_bins_y, m_mode);
}

bool PSROIPooling::has_evaluate() const {
    return evaluable(get_input_element_type(0));
}

bool PSROIPooling::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 2 || outputs.size() != 1)
        return false;
    const Shape& data = inputs[0].get_shape();
    const size_t group = m_group_size, dim = m_output_dim;
    const Shape out{inputs[1].get_shape()[0], dim, group, group};
    const bool average = m_mode == "average";
    const auto bins_x = static_cast<size_t>(m_spatial_bins_x), bins_y = static_cast<size_t>(m_spatial_bins_y);
    // Repeats the channel rule from validate_and_infer_types; the assertion below enforces it
    // against the concrete input shape.
    const size_t per_output = average ? group * group : bins_x * bins_y;
    QX_ASSERT(data[1] == dim * per_output, "The feature maps have ", data[1], " channels; ", dim * per_output,
              " expected");
    const double scale = m_spatial_scale;
    return run(outputs, inputs, out, [&](const auto* d, const auto* r, size_t count, auto* o) {
        if (average)
            reference::psroi_pooling_average(d, r, count, o, maps_of(data), dim, group, scale);
        else
            reference::psroi_pooling_bilinear(d, r, count, o, maps_of(data), dim, group, bins_x, bins_y, scale);
    });
}

}  // namespace qx::op::v0

// Registers both region poolings with opset version 1.
QX_REGISTER_OPERATION(qx::op::v0::ROIPooling, 1);
QX_REGISTER_OPERATION(qx::op::v0::PSROIPooling, 1);
