#include "quorvix/op/util/attr_types.hpp"

#include <ostream>

#include "quorvix/core/attribute_visitor.hpp"

namespace qx {

template <>
EnumNames<op::AutoBroadcastType>& EnumNames<op::AutoBroadcastType>::get() {
    static auto names = EnumNames<op::AutoBroadcastType>("op::AutoBroadcastType",
                                                         {{"none", op::AutoBroadcastType::NONE},
                                                          {"explicit", op::AutoBroadcastType::EXPLICIT},
                                                          {"numpy", op::AutoBroadcastType::NUMPY},
                                                          {"pdpd", op::AutoBroadcastType::PDPD}});
    return names;
}

namespace op {


std::ostream& operator<<(std::ostream& s, AutoBroadcastType type) {
    return s << as_string(type);
}

std::ostream& operator<<(std::ostream& s, const AutoBroadcastSpec& spec) {
    s << spec.m_type;
    if (spec.m_type == AutoBroadcastType::PDPD)
        s << " (axis " << spec.m_axis << ")";
    return s;
}

void visit_auto_broadcast(AttributeVisitor& visitor, AutoBroadcastSpec& spec, const std::string& name) {
    visitor.on_attribute(name, spec);
    // Checked after the visit: a visitor that sets attributes may just have made it PDPD.
    if (spec.m_type == AutoBroadcastType::PDPD)
        visitor.on_attribute("auto_broadcast_axis", spec.m_axis);
}

namespace {

// `src` placed onto `dst` from `axis` on, its trailing 1s dropped; each placed dimension must
// equal dst's or be 1. The result keeps dst's rank.
bool pdpd_broadcast_merge_into(PartialShape& dst, const PartialShape& src, int64_t axis) {
    if (!dst.rank_is_static() || !src.rank_is_static())
        return true;
    const auto dst_rank = static_cast<int64_t>(dst.size());
    auto src_rank = static_cast<int64_t>(src.size());
    if (axis == -1)
        axis = dst_rank - src_rank;
    while (src_rank > 0 && src[src_rank - 1] == Dimension(1))
        --src_rank;
    if (axis < 0 || axis + src_rank > dst_rank)
        return false;
    PartialShape result = dst;
    for (int64_t i = 0; i < src_rank; ++i) {
        const Dimension& s = src[i];
        Dimension& d = result[axis + i];
        // A source dimension that may be 1 may stretch: it cannot refine the result.
        if (s.get_interval().contains(1))
            continue;
        if (!Dimension::merge(d, d, s))
            return false;
    }
    dst = std::move(result);
    return true;
}

}  // namespace

bool broadcast_merge_into(PartialShape& dst, const PartialShape& src, const AutoBroadcastSpec& spec) {
    switch (spec.m_type) {
    case AutoBroadcastType::NUMPY:
        return PartialShape::broadcast_merge_into(dst, src);
    case AutoBroadcastType::PDPD:
        return pdpd_broadcast_merge_into(dst, src, spec.m_axis);
    case AutoBroadcastType::NONE:
    case AutoBroadcastType::EXPLICIT:
        break;
    }
    return PartialShape::merge_into(dst, src);
}

}  // namespace op
}  // namespace qx
