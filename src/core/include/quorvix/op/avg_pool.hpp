#pragma once
// qx::op::v1::AvgPool and qx::op::v16::AvgPool: the mean of each window of the data [N, C, D1, ... Dn].
//
// Attributes: kernel, strides (empty: ones), pads_begin / pads_end (empty: zeros),
// "exclude-pad", rounding_type and auto_pad; output lengths as for MaxPool (max_pool.hpp).
// With exclude-pad the mean is over the data elements of the window; without it, over the
// window's elements inside the padded data (padding counts as zeros; a last window that ceil
// rounding adds past the padded data counts only its part inside it). A window without any
// element to count gives 0.
//
// v16 adds dilations (empty: ones): the window holds the positions start + k * dilation, and the
// counts above count those positions.

#include "quorvix/base/shape.hpp"
#include "quorvix/base/strides.hpp"
#include "quorvix/op/op.hpp"
#include "quorvix/op/util/pad_type.hpp"

namespace qx::op::v1 {

class AvgPool : public Op {
public:
    QX_OP("AvgPool", "opset1");

    AvgPool() = default;
    AvgPool(const Output<Node>& arg,
            const Strides& strides,
            const Shape& pads_begin,
            const Shape& pads_end,
            const Shape& kernel,
            bool exclude_pad,
            RoundingType rounding_type = RoundingType::FLOOR,
            const PadType& auto_pad = PadType::EXPLICIT);
    ~AvgPool() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Shape& get_kernel() const { return m_kernel; }
    void set_kernel(const Shape& kernel) { m_kernel = kernel; }
    const Strides& get_strides() const { return m_strides; }
    void set_strides(const Strides& strides) { m_strides = strides; }
    const Shape& get_pads_begin() const { return m_pads_begin; }
    void set_pads_begin(const Shape& pads_begin) { m_pads_begin = pads_begin; }
    const Shape& get_pads_end() const { return m_pads_end; }
    void set_pads_end(const Shape& pads_end) { m_pads_end = pads_end; }
    bool get_exclude_pad() const { return m_exclude_pad; }
    void set_exclude_pad(bool exclude_pad) { m_exclude_pad = exclude_pad; }
    RoundingType get_rounding_type() const { return m_rounding_type; }
    void set_rounding_type(RoundingType rounding_type) { m_rounding_type = rounding_type; }
    const PadType& get_auto_pad() const { return m_auto_pad; }
    void set_auto_pad(const PadType& auto_pad) { m_auto_pad = auto_pad; }

private:
    Shape m_kernel;
    Strides m_strides;
    Shape m_pads_begin;
    Shape m_pads_end;
    bool m_exclude_pad = false;
    RoundingType m_rounding_type = RoundingType::FLOOR;
    PadType m_auto_pad = PadType::EXPLICIT;
};

}  // namespace qx::op::v1

namespace qx::op::v16 {

class AvgPool : public Op {
public:
    QX_OP("AvgPool", "opset16");
    AvgPool() = default;
    AvgPool(const Output<Node>& arg,
            const Strides& strides,
            const Strides& dilations,
            const Shape& pads_begin,
            const Shape& pads_end,
            const Shape& kernel,
            bool exclude_pad,
            RoundingType rounding_type = RoundingType::FLOOR,
            const PadType& auto_pad = PadType::EXPLICIT);
    ~AvgPool() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Shape& get_kernel() const { return m_kernel; }
    const Strides& get_strides() const { return m_strides; }
    const Strides& get_dilations() const { return m_dilations; }
    const Shape& get_pads_begin() const { return m_pads_begin; }
    const Shape& get_pads_end() const { return m_pads_end; }
    bool get_exclude_pad() const { return m_exclude_pad; }
    RoundingType get_rounding_type() const { return m_rounding_type; }
    const PadType& get_auto_pad() const { return m_auto_pad; }

private:
    Shape m_kernel;
    Strides m_strides;
    Strides m_dilations;
    Shape m_pads_begin;
    Shape m_pads_end;
    bool m_exclude_pad = false;
    RoundingType m_rounding_type = RoundingType::FLOOR;
    PadType m_auto_pad = PadType::EXPLICIT;
};

}  // namespace qx::op::v16
