/*
 * Both classes derive from BroadcastBase and differ in the mode type they keep: v1 an
 * AutoBroadcastSpec, v3 a BroadcastModeSpec. Each overrides get_broadcast_spec, so both report
 * their mode as a BroadcastModeSpec.
 */
#pragma once
// Broadcast (see util/broadcast_base.hpp). Attribute "mode", and for "pdpd" also "axis".
//   v1: mode is an AutoBroadcastSpec: "numpy" (default with two inputs), "explicit" (default
//       with axes_mapping) or "pdpd".
//   v3: mode is a BroadcastModeSpec, which adds "bidirectional".

#include "quorvix/op/util/attr_types.hpp"
#include "quorvix/op/util/broadcast_base.hpp"

namespace qx::op::v1 {

class Broadcast : public util::BroadcastBase {
public:
    QX_OP("Broadcast", "opset1", util::BroadcastBase);
    Broadcast() = default;
    // Without axes_mapping the mode defaults to numpy; the overload that takes axes_mapping
    // defaults to explicit instead.
    Broadcast(const Output<Node>& data,
              const Output<Node>& target_shape,
              const AutoBroadcastSpec& mode = AutoBroadcastType::NUMPY);
    Broadcast(const Output<Node>& data,
              const Output<Node>& target_shape,
              const Output<Node>& axes_mapping,
              const AutoBroadcastSpec& mode = AutoBroadcastType::EXPLICIT);
    ~Broadcast() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    // The stored mode is an AutoBroadcastSpec but this returns a BroadcastModeSpec, so the mode is
    // converted on the way out.
    BroadcastModeSpec get_broadcast_spec() const override;

    const AutoBroadcastSpec& get_broadcast_mode() const { return m_mode; }
    // Only assigns the field; this setter does not revalidate the node.
    void set_broadcast_mode(const AutoBroadcastSpec& mode) { m_mode = mode; }

private:
    // Numpy by default, so a default-constructed v1 node matches the two-input constructor's
    // default.
    AutoBroadcastSpec m_mode{AutoBroadcastType::NUMPY};
};

}  // namespace qx::op::v1

namespace qx::op::v3 {

class Broadcast : public util::BroadcastBase {
public:
    QX_OP("Broadcast", "opset3", util::BroadcastBase);
    Broadcast() = default;
    Broadcast(const Output<Node>& data,
              const Output<Node>& target_shape,
              const BroadcastModeSpec& mode = BroadcastType::NUMPY);
    Broadcast(const Output<Node>& data,
              const Output<Node>& target_shape,
              const Output<Node>& axes_mapping,
              const BroadcastModeSpec& mode = BroadcastType::EXPLICIT);
    ~Broadcast() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    // Returns the stored mode unchanged, since v3 already keeps a BroadcastModeSpec.
    BroadcastModeSpec get_broadcast_spec() const override { return m_mode; }

    const BroadcastModeSpec& get_broadcast_mode() const { return m_mode; }
    void set_broadcast_mode(const BroadcastModeSpec& mode) { m_mode = mode; }

private:
    // No initializer, unlike v1: a default-constructed v3 node holds whatever BroadcastModeSpec's
    // default constructor gives.
    BroadcastModeSpec m_mode;
};

}  // namespace qx::op::v3
