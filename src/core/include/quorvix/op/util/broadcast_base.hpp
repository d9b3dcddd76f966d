#pragma once
// Broadcast: the data repeated to a target shape.
// Inputs: data, target_shape (1-D integer) and, for "explicit" mode, axes_mapping (1-D integer:
// the output axis of each data axis, increasing). Modes:
//   "numpy"          data axes align with the target's last axes; each is 1 or the target's;
//   "explicit"       data axis i goes to output axis axes_mapping[i]; each is 1 or the target's;
//   "bidirectional"  numpy broadcasting of data and target both ways (the output may be larger
//                    than the target);
//   "pdpd"           data axes start at output axis `axis` (-1: aligned at the end).

#include <cstdint>

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op {

enum class BroadcastType { NONE, EXPLICIT, NUMPY, PDPD, BIDIRECTIONAL };

std::ostream& operator<<(std::ostream& s, BroadcastType type);

struct BroadcastModeSpec {
    BroadcastModeSpec() = default;
    BroadcastModeSpec(BroadcastType type, int64_t axis = -1) : m_type(type), m_axis(axis) {}

    bool operator==(const BroadcastModeSpec& other) const {
        return m_type == other.m_type && (m_type != BroadcastType::PDPD || m_axis == other.m_axis);
    }

    BroadcastType m_type{BroadcastType::NUMPY};
    // For PDPD: the output axis of the first data axis; -1 aligns the data at the end.
    int64_t m_axis{-1};
};

namespace util {

class BroadcastBase : public Op {
public:
    QX_OP("BroadcastBase", "util");
    ~BroadcastBase() override;

    void validate_and_infer_types() override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;

    // The mode in the terms of this base.
    virtual BroadcastModeSpec get_broadcast_spec() const = 0;

protected:
    BroadcastBase() = default;
    explicit BroadcastBase(const OutputVector& arguments) : Op(arguments) {}
};

}  // namespace util
}  // namespace qx::op

namespace qx {

template <>
EnumNames<op::BroadcastType>& EnumNames<op::BroadcastType>::get();

template <>
class AttributeAdapter<op::BroadcastType> : public EnumAttributeAdapterBase<op::BroadcastType> {
public:
    QX_RTTI("AttributeAdapter<BroadcastType>");
    explicit AttributeAdapter(op::BroadcastType& value) : EnumAttributeAdapterBase<op::BroadcastType>(value) {}
};

// The spec as its type's word; setting a word keeps the axis.
template <>
class AttributeAdapter<op::BroadcastModeSpec> : public ValueAccessor<std::string> {
public:
    QX_RTTI("AttributeAdapter<BroadcastModeSpec>");
    explicit AttributeAdapter(op::BroadcastModeSpec& value) : m_ref(value) {}
    const std::string& get() override { return as_string(m_ref.m_type); }
    void set(const std::string& value) override { m_ref.m_type = as_enum<op::BroadcastType>(value); }

private:
    op::BroadcastModeSpec& m_ref;
};

}  // namespace qx
