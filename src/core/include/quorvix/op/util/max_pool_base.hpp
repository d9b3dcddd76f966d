#pragma once
// qx::op::util::MaxPoolBase: the attributes of the max-pooling versions, one entry per spatial
// axis: kernel, strides (empty: ones), pads_begin / pads_end (empty: zeros), rounding_type and
// auto_pad (see pad_type.hpp). The data is [N, C, D1, ... Dn] with n the kernel's length.
// With automatic padding, validation stores the computed pads whenever the spatial lengths are
// static; evaluation always computes them from the shapes it gets.

#include "quorvix/base/shape.hpp"
#include "quorvix/base/strides.hpp"
#include "quorvix/op/op.hpp"
#include "quorvix/op/util/pad_type.hpp"

namespace qx::op::util {

class MaxPoolBase : public Op {
public:
    QX_OP("MaxPoolBase", "util");
    ~MaxPoolBase() override;

    const Shape& get_kernel() const { return m_kernel; }
    void set_kernel(const Shape& kernel) { m_kernel = kernel; }
    const Strides& get_strides() const { return m_strides; }
    void set_strides(const Strides& strides) { m_strides = strides; }
    const Shape& get_pads_begin() const { return m_pads_begin; }
    void set_pads_begin(const Shape& pads_begin) { m_pads_begin = pads_begin; }
    const Shape& get_pads_end() const { return m_pads_end; }
    void set_pads_end(const Shape& pads_end) { m_pads_end = pads_end; }
    RoundingType get_rounding_type() const { return m_rounding_type; }
    void set_rounding_type(RoundingType rounding_type) { m_rounding_type = rounding_type; }
    const PadType& get_auto_pad() const { return m_auto_pad; }
    void set_auto_pad(const PadType& auto_pad) { m_auto_pad = auto_pad; }

protected:
    MaxPoolBase() = default;
    MaxPoolBase(const Output<Node>& arg,
                const Strides& strides,
                const Shape& pads_begin,
                const Shape& pads_end,
                const Shape& kernel,
                RoundingType rounding_type,
                const PadType& auto_pad);

    Shape m_kernel;
    Strides m_strides;
    Shape m_pads_begin;
    Shape m_pads_end;
    RoundingType m_rounding_type = RoundingType::FLOOR;
    PadType m_auto_pad = PadType::EXPLICIT;
};

}  // namespace qx::op::util
