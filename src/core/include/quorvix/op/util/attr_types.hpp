#pragma once
// Attribute types shared by many operations: how operands of different shapes broadcast.
//
// AutoBroadcastType (visited by its lower-case word):
//   NONE      "none"      shapes must be equal;
//   EXPLICIT  "explicit"  the operation maps axes itself (Broadcast); element-wise operations
//                         treat it as NONE;
//   NUMPY     "numpy"     numpy rules: shapes align at their last axis, missing leading axes
//                         count as 1, and an axis of length 1 stretches to the other length;
//   PDPD      "pdpd"      the second operand broadcasts onto the first: its trailing axes of
//                         length 1 are dropped, the rest are placed at `axis` of the first
//                         (axis -1: aligned at the end) and must equal the first's lengths or
//                         be 1. The result has the first operand's shape.
//
// AutoBroadcastSpec is the type plus the PDPD axis. As an attribute it reads and writes as the
// type's word ("numpy"), keeping the axis; operations that hold a spec visit it with
// visit_auto_broadcast, which adds the attribute "auto_broadcast_axis" for PDPD only.

#include <cstdint>
#include <string>

#include "quorvix/base/broadcast_spec.hpp"
#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/base/partial_shape.hpp"

namespace qx {

class AttributeVisitor;

namespace op {

std::ostream& operator<<(std::ostream& s, AutoBroadcastType type);
std::ostream& operator<<(std::ostream& s, const AutoBroadcastSpec& spec);

// Visits `spec` as the attribute `name` (its type word) and, for PDPD, its axis as
// "auto_broadcast_axis".
void visit_auto_broadcast(AttributeVisitor& visitor, AutoBroadcastSpec& spec,
                          const std::string& name = "auto_broadcast");

// Broadcasts `src` into `dst` under `spec` (see the header comment), with dynamic dimensions and
// intervals: a dimension that may be 1 may stretch; a dynamic rank gives a dynamic rank (for
// PDPD, a dynamic rank of `src` leaves `dst` as it is). NONE and EXPLICIT merge the shapes.
// False, with `dst` unchanged, when the shapes cannot broadcast.
bool broadcast_merge_into(PartialShape& dst, const PartialShape& src, const AutoBroadcastSpec& spec);

}  // namespace op

template <>
EnumNames<op::AutoBroadcastType>& EnumNames<op::AutoBroadcastType>::get();

template <>
class AttributeAdapter<op::AutoBroadcastType> : public EnumAttributeAdapterBase<op::AutoBroadcastType> {
public:
    QX_RTTI("AttributeAdapter<AutoBroadcastType>");
    explicit AttributeAdapter(op::AutoBroadcastType& value)
        : EnumAttributeAdapterBase<op::AutoBroadcastType>(value) {}
};

// The spec as its type word; setting a word keeps the axis.
template <>
class AttributeAdapter<op::AutoBroadcastSpec> : public ValueAccessor<std::string> {
public:
    QX_RTTI("AttributeAdapter<AutoBroadcastSpec>");
    explicit AttributeAdapter(op::AutoBroadcastSpec& value) : m_ref(value) {}
    const std::string& get() override { return as_string(m_ref.m_type); }
    void set(const std::string& value) override { m_ref.m_type = as_enum<op::AutoBroadcastType>(value); }

private:
    op::AutoBroadcastSpec& m_ref;
};

}  // namespace qx
