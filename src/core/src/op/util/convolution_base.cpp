/*
 * Holds the window attributes shared by convolution operations and turns them into per-axis values
 * for shape inference. spatial_attributes() builds a Spatial copy with defaults filled in and
 * checked. forward_lengths() then computes each output length and, on static axes, replaces that
 * copy's pads with resolved ones. store() writes the resolved values back, so apart from attribute
 * visiting the members change only through store().
 */
#include "quorvix/op/util/convolution_base.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/op/util/window_geometry.hpp"

namespace qx::op::util {

ConvolutionBase::ConvolutionBase(const OutputVector& arguments,
                                 const Strides& strides,
                                 const CoordinateDiff& pads_begin,
                                 const CoordinateDiff& pads_end,
                                 const Strides& dilations,
                                 const PadType& auto_pad)
    : Op(arguments),
      m_strides(strides),
      m_dilations(dilations),
      m_pads_begin(pads_begin),
      m_pads_end(pads_end),
      m_auto_pad(auto_pad) {}

ConvolutionBase::~ConvolutionBase() = default;

// The strings are the attribute names, and the visitor may read or set each member through its
// reference.
bool ConvolutionBase::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("strides", m_strides);
    visitor.on_attribute("dilations", m_dilations);
    visitor.on_attribute("pads_begin", m_pads_begin);
    visitor.on_attribute("pads_end", m_pads_end);
    visitor.on_attribute("auto_pad", m_auto_pad);
    return true;
}

// An empty attribute means the default on every axis: stride and dilation 1, pad 0. For example,
// spatial_rank 2 with empty strides gives {1, 1}, while strides {2} fails the size check.
ConvolutionBase::Spatial ConvolutionBase::spatial_attributes(size_t spatial_rank) const {
    Spatial attrs{m_strides, m_dilations, m_pads_begin, m_pads_end};
    const auto fill = [&](auto& values, auto value, const char* name) {
        if (values.empty())
            values.assign(spatial_rank, value);
        NODE_VALIDATION_CHECK(this, values.size() == spatial_rank, "The attribute ", name, " needs one value per spatial axis: ",
                              spatial_rank, " expected, ", values.size(), " given.");
    };
    fill(attrs.strides, size_t{1}, "strides");
    fill(attrs.dilations, size_t{1}, "dilations");
    fill(attrs.pads_begin, std::ptrdiff_t{0}, "pads_begin");
    fill(attrs.pads_end, std::ptrdiff_t{0}, "pads_end");
    // Checked after filling, so the defaults pass and an explicitly given zero is rejected.
    for (size_t i = 0; i < spatial_rank; ++i)
        NODE_VALIDATION_CHECK(this, attrs.strides[i] > 0 && attrs.dilations[i] > 0,
                              "Strides and dilations must be positive; got strides ", attrs.strides, " and dilations ",
                              attrs.dilations, ".");
    // VALID overrides any given pads: both lists become zeros whatever values they held.
    if (m_auto_pad == PadType::VALID) {
        attrs.pads_begin.assign(spatial_rank, 0);
        attrs.pads_end.assign(spatial_rank, 0);
    }
    return attrs;
}

// Indexes kernel and attrs by the axes of data, so they need at least data.size() entries. attrs
// is updated in place: where both the data length and the dilated kernel are static, the pads are
// replaced by the ones window::resolve_pads returns, and dynamic axes keep the attribute pads.
std::vector<Dimension> ConvolutionBase::forward_lengths(const PartialShape& data,
                                                        const PartialShape& kernel,
                                                        Spatial& attrs) const {
    std::vector<Dimension> lengths;
    for (size_t i = 0; i < data.size(); ++i) {
        // The dilated extent is computed once because both the fit check and the output length use
        // it.
        const Dimension extent = window::dilated(kernel[i], attrs.dilations[i]);
        NODE_VALIDATION_CHECK(this,
                              window::window_fits(data[i], extent, attrs.pads_begin[i], attrs.pads_end[i], m_auto_pad),
                              "The window of spatial axis ", i, " (", extent,
                              " elements after dilation) is longer than the padded data (", data[i], " with pads ",
                              attrs.pads_begin[i], " and ", attrs.pads_end[i], ").");
        lengths.push_back(window::output_length(data[i], extent, attrs.strides[i], attrs.pads_begin[i],
                                                attrs.pads_end[i], m_auto_pad));
        // Pads are resolved only after the length is pushed, so output_length sees the attribute
        // pads together with the auto_pad mode.
        if (data[i].is_static() && extent.is_static()) {
            const auto [begin, end] = window::resolve_pads(data[i].get_length(), extent.get_length(), attrs.strides[i],
                                                           attrs.pads_begin[i], attrs.pads_end[i], m_auto_pad);
            attrs.pads_begin[i] = begin;
            attrs.pads_end[i] = end;
        }
    }
    return lengths;
}

// Copies the possibly resolved attributes back into the node, and m_auto_pad is left unchanged.
void ConvolutionBase::store(const Spatial& attrs) {
    m_strides = attrs.strides;
    m_dilations = attrs.dilations;
    m_pads_begin = attrs.pads_begin;
    m_pads_end = attrs.pads_end;
}

}  // namespace qx::op::util
