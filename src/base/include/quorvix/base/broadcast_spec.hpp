#pragma once
// How operands of different shapes broadcast: the rule and, for PDPD, the axis. A plain value
// shared by the kernels and the operations; its attribute words ("numpy") and its visiting live
// with the operations' attribute types (quorvix/op/util/attr_types.hpp, which describes the rules).

#include <cstdint>

namespace qx::op {

enum class AutoBroadcastType { NONE, EXPLICIT, NUMPY, PDPD };

struct AutoBroadcastSpec {
    AutoBroadcastSpec() = default;
    AutoBroadcastSpec(AutoBroadcastType type, int64_t axis = -1) : m_type(type), m_axis(axis) {}

    bool operator==(const AutoBroadcastSpec& other) const {
        // The axis only means something for PDPD.
        return m_type == other.m_type && (m_type != AutoBroadcastType::PDPD || m_axis == other.m_axis);
    }

    AutoBroadcastType m_type{AutoBroadcastType::NONE};
    int64_t m_axis{-1};

    static const AutoBroadcastSpec NUMPY;
    static const AutoBroadcastSpec NONE;
};

}  // namespace qx::op
