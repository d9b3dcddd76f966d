#pragma once
// Padding and rounding choices of the sliding-window operations (convolutions and pooling).
//
// PadType ("auto_pad"):
//   "explicit"   the pads_begin / pads_end attributes ("notset" reads as this too);
//   "valid"      no padding;
//   "same_upper" pads so that each output length is ceil(input length / stride); an odd total
//                goes one more to the end;
//   "same_lower" the same, one more to the beginning.
// RoundingType ("rounding_type") of pooling output lengths with explicit padding:
//   "floor"      whole windows only;
//   "ceil"       a last partial window too, unless it would start in the end padding (such a
//                window holds no data element);
//   "ceil_torch" the same as "ceil".

#include "quorvix/core/attribute_adapter.hpp"

namespace qx::op {

enum class PadType { EXPLICIT = 0, SAME_LOWER, SAME_UPPER, VALID, NOTSET = EXPLICIT };

enum class RoundingType { FLOOR = 0, CEIL = 1, CEIL_TORCH = 2 };

}  // namespace qx::op

namespace qx {

template <>
EnumNames<op::PadType>& EnumNames<op::PadType>::get();
template <>
EnumNames<op::RoundingType>& EnumNames<op::RoundingType>::get();

template <>
class AttributeAdapter<op::PadType> : public EnumAttributeAdapterBase<op::PadType> {
public:
    QX_RTTI("AttributeAdapter<PadType>");
    explicit AttributeAdapter(op::PadType& value) : EnumAttributeAdapterBase<op::PadType>(value) {}
};

template <>
class AttributeAdapter<op::RoundingType> : public EnumAttributeAdapterBase<op::RoundingType> {
public:
    QX_RTTI("AttributeAdapter<RoundingType>");
    explicit AttributeAdapter(op::RoundingType& value) : EnumAttributeAdapterBase<op::RoundingType>(value) {}
};

}  // namespace qx
