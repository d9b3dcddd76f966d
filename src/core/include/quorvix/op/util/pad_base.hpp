#pragma once
// Pad: the data widened (or, in v12, narrowed) at both ends of every axis.
// Inputs: data, pads_begin, pads_end (1-D integers, one entry per data axis) and optionally
// pad_value (a scalar of the data's type, used by "constant" mode; zero by default).
// Attribute "pad_mode":
//   "constant"   new elements take pad_value;
//   "edge"       they repeat the edge element;
//   "reflect"    they mirror the data without repeating the edge (pads <= length - 1);
//   "symmetric"  they mirror the data including the edge (pads <= length).
// Output axis i has length data[i] + pads_begin[i] + pads_end[i].

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/base/coordinate_diff.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op {

enum class PadMode { CONSTANT, EDGE, REFLECT, SYMMETRIC };

std::ostream& operator<<(std::ostream& s, PadMode mode);

namespace util {

class PadBase : public Op {
public:
    QX_OP("PadBase", "util");
    ~PadBase() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;

    PadMode get_pad_mode() const { return m_pad_mode; }
    void set_pad_mode(PadMode pad_mode) { m_pad_mode = pad_mode; }
    // The pads when their inputs are known; empty otherwise.
    CoordinateDiff get_pads_begin() const;
    CoordinateDiff get_pads_end() const;

protected:
    PadBase() = default;
    PadBase(const OutputVector& arguments, PadMode pad_mode) : Op(arguments), m_pad_mode(pad_mode) {}
    // Whether negative pads (removing elements) are allowed.
    virtual bool allows_negative_pads() const = 0;

    PadMode m_pad_mode = PadMode::CONSTANT;
};

}  // namespace util
}  // namespace qx::op

namespace qx {

template <>
EnumNames<op::PadMode>& EnumNames<op::PadMode>::get();

template <>
class AttributeAdapter<op::PadMode> : public EnumAttributeAdapterBase<op::PadMode> {
public:
    QX_RTTI("AttributeAdapter<PadMode>");
    explicit AttributeAdapter(op::PadMode& value) : EnumAttributeAdapterBase<op::PadMode>(value) {}
};

}  // namespace qx
