#pragma once
// v1::StridedSlice: slicing with masks.
// Inputs: data, begin, end and optionally strides (1-D integers of one length; strides default
// to 1 and are never 0). Entry i of the slice spec applies to the next data axis unless a mask
// says otherwise (attributes are lists of 0/1, missing entries read as 0):
//   "begin_mask" / "end_mask"  1: begin / end i is ignored and the slice starts / ends at the
//                              axis' edge (which edge depends on the stride's sign);
//   "new_axis_mask"            1: a new axis of length 1 is inserted (no data axis is used);
//   "shrink_axis_mask"         1: only the element at begin i is taken and the axis removed;
//   "ellipsis_mask"            1: stands for as many whole data axes as the other entries leave
//                              (at most one entry).
// Data axes after the spec are taken whole. Begin and end follow the rules of v8::Slice.

#include <vector>

#include "quorvix/op/op.hpp"

namespace qx::op::v1 {

class StridedSlice : public Op {
public:
    QX_OP("StridedSlice", "opset1");
    StridedSlice() = default;
    StridedSlice(const Output<Node>& data,
                 const Output<Node>& begin,
                 const Output<Node>& end,
                 const std::vector<int64_t>& begin_mask,
                 const std::vector<int64_t>& end_mask,
                 const std::vector<int64_t>& new_axis_mask = {},
                 const std::vector<int64_t>& shrink_axis_mask = {},
                 const std::vector<int64_t>& ellipsis_mask = {});
    StridedSlice(const Output<Node>& data,
                 const Output<Node>& begin,
                 const Output<Node>& end,
                 const Output<Node>& strides,
                 const std::vector<int64_t>& begin_mask,
                 const std::vector<int64_t>& end_mask,
                 const std::vector<int64_t>& new_axis_mask = {},
                 const std::vector<int64_t>& shrink_axis_mask = {},
                 const std::vector<int64_t>& ellipsis_mask = {});
    ~StridedSlice() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;

    const std::vector<int64_t>& get_begin_mask() const { return m_begin_mask; }
    const std::vector<int64_t>& get_end_mask() const { return m_end_mask; }
    const std::vector<int64_t>& get_new_axis_mask() const { return m_new_axis_mask; }
    const std::vector<int64_t>& get_shrink_axis_mask() const { return m_shrink_axis_mask; }
    const std::vector<int64_t>& get_ellipsis_mask() const { return m_ellipsis_mask; }
    void set_begin_mask(const std::vector<int64_t>& mask) { m_begin_mask = mask; }
    void set_end_mask(const std::vector<int64_t>& mask) { m_end_mask = mask; }
    void set_new_axis_mask(const std::vector<int64_t>& mask) { m_new_axis_mask = mask; }
    void set_shrink_axis_mask(const std::vector<int64_t>& mask) { m_shrink_axis_mask = mask; }
    void set_ellipsis_mask(const std::vector<int64_t>& mask) { m_ellipsis_mask = mask; }

private:
    std::vector<int64_t> m_begin_mask;
    std::vector<int64_t> m_end_mask;
    std::vector<int64_t> m_new_axis_mask;
    std::vector<int64_t> m_shrink_axis_mask;
    std::vector<int64_t> m_ellipsis_mask;
};

}  // namespace qx::op::v1
