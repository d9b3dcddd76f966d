#pragma once
// Broadcast (see util/broadcast_base.hpp).
//   v3: attribute "mode", a BroadcastModeSpec: "numpy" (default), "explicit", "bidirectional",
//       "pdpd" (with "axis").

#include "quorvix/op/util/broadcast_base.hpp"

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
    BroadcastModeSpec get_broadcast_spec() const override { return m_mode; }

    const BroadcastModeSpec& get_broadcast_mode() const { return m_mode; }
    void set_broadcast_mode(const BroadcastModeSpec& mode) { m_mode = mode; }

private:
    BroadcastModeSpec m_mode;
};

}  // namespace qx::op::v3
