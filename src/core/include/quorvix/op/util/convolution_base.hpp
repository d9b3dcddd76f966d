#pragma once
// qx::op::util::ConvolutionBase: the attributes shared by the convolutions, one entry per
// spatial axis: strides, dilations, pads_begin, pads_end (negative pads crop) and auto_pad
// (see pad_type.hpp). Empty strides and dilations read as ones, empty pads as zeros; validation
// fills them in once the spatial rank is known. With automatic padding, validation stores the
// computed pads whenever the spatial lengths are static; evaluation always computes them from
// the shapes it gets.

#include "quorvix/base/coordinate_diff.hpp"
#include "quorvix/base/strides.hpp"
#include "quorvix/op/op.hpp"
#include "quorvix/op/util/pad_type.hpp"

namespace qx::op::util {

class ConvolutionBase : public Op {
public:
    QX_OP("ConvolutionBase", "util");
    ~ConvolutionBase() override;

    bool visit_attributes(AttributeVisitor& visitor) override;

    const Strides& get_strides() const { return m_strides; }
    void set_strides(const Strides& strides) { m_strides = strides; }
    const Strides& get_dilations() const { return m_dilations; }
    void set_dilations(const Strides& dilations) { m_dilations = dilations; }
    const CoordinateDiff& get_pads_begin() const { return m_pads_begin; }
    void set_pads_begin(const CoordinateDiff& pads_begin) { m_pads_begin = pads_begin; }
    const CoordinateDiff& get_pads_end() const { return m_pads_end; }
    void set_pads_end(const CoordinateDiff& pads_end) { m_pads_end = pads_end; }
    const PadType& get_auto_pad() const { return m_auto_pad; }
    void set_auto_pad(const PadType& auto_pad) { m_auto_pad = auto_pad; }

    // The attributes for a number of spatial axes, defaults filled in.
    struct Spatial {
        Strides strides;
        Strides dilations;
        CoordinateDiff pads_begin;
        CoordinateDiff pads_end;
    };

protected:
    ConvolutionBase() = default;
    ConvolutionBase(const OutputVector& arguments,
                    const Strides& strides,
                    const CoordinateDiff& pads_begin,
                    const CoordinateDiff& pads_end,
                    const Strides& dilations,
                    const PadType& auto_pad);

    // Checks the attribute lengths and values against the spatial rank.
    Spatial spatial_attributes(size_t spatial_rank) const;
    // The spatial lengths of a forward convolution of `data` by `kernel` (spatial shapes of equal
    // rank); the pads in `attrs` become the ones used where the lengths are static.
    std::vector<Dimension> forward_lengths(const PartialShape& data, const PartialShape& kernel, Spatial& attrs) const;
    // Stores resolved attributes (validation only).
    void store(const Spatial& attrs);

    Strides m_strides;
    Strides m_dilations;
    CoordinateDiff m_pads_begin;
    CoordinateDiff m_pads_end;
    PadType m_auto_pad = PadType::EXPLICIT;
};

}  // namespace qx::op::util
