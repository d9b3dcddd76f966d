#pragma once
// v5::Loop: runs its body while the iteration count is below the trip count (input 0, an
// integer scalar; negative for no limit) and the condition holds (input 1 on entry, then the
// body result `body_condition_output_idx`, boolean scalars). Sliced inputs also bound the count.
// The body parameter `current_iteration_input_idx` (-1 for none) receives the iteration
// number in the trip count's element type. Merged inputs are the back edges. Attributes:
// "body", "input_descriptions", "output_descriptions", "special_body_ports".
// A device may stop a run between two iterations (a cancelled request).

#include "quorvix/op/util/sub_graph_base.hpp"

namespace qx::op::v5 {

class Loop : public util::SubGraphOp {
public:
    QX_OP("Loop", "opset5", util::SubGraphOp);

    struct SpecialBodyPorts {
        int64_t current_iteration_input_idx = -1;
        int64_t body_condition_output_idx = -1;
    };

    Loop() = default;
    Loop(const Output<Node>& trip_count, const Output<Node>& execution_condition);
    ~Loop() override;

    const SpecialBodyPorts& get_special_body_ports() const { return m_special_body_ports; }
    void set_special_body_ports(const SpecialBodyPorts& ports) { m_special_body_ports = ports; }

    // Only whole iterations in order: start 0, stride 1, part size 1, end -1.
    Output<Node> get_concatenated_slices(const Output<Node>& value,
                                         int64_t start,
                                         int64_t stride,
                                         int64_t part_size,
                                         int64_t end,
                                         int64_t axis) override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    void evaluate_with(TensorVector& outputs, const TensorVector& inputs, const BodyRunner& run) const override;

protected:
    std::vector<bool> fed_parameters(size_t index) const override;

private:
    SpecialBodyPorts m_special_body_ports;
};

}  // namespace qx::op::v5

namespace qx {

// Untyped: visitors recognise it by type.
template <>
class AttributeAdapter<op::v5::Loop::SpecialBodyPorts> : public DirectValueAccessor<op::v5::Loop::SpecialBodyPorts> {
public:
    QX_RTTI("AttributeAdapter<SpecialBodyPorts>");
    explicit AttributeAdapter(op::v5::Loop::SpecialBodyPorts& value) : DirectValueAccessor(value) {}
};

}  // namespace qx
