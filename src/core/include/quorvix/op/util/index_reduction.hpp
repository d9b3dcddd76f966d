#pragma once
// qx::op::util::IndexReduction: the base of operations that reduce one axis to the index of an
// element along it (arg-max style). Attributes: "axis" (the reduction axis, below the input's
// rank) and "index_element_type" (i32 or i64, the output's element type). The output shape is the
// input's without the reduction axis.

#include <cstdint>

#include "quorvix/op/op.hpp"

namespace qx::op::util {

class IndexReduction : public Op {
public:
    QX_OP("IndexReduction", "util");
    ~IndexReduction() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;

    uint64_t get_reduction_axis() const { return m_axis; }
    void set_reduction_axis(uint64_t value) { m_axis = value; }
    element::Type get_index_element_type() const { return m_index_element_type; }
    void set_index_element_type(const element::Type& index_element_type) {
        m_index_element_type = index_element_type;
    }

protected:
    IndexReduction() = default;
    IndexReduction(const Output<Node>& arg, uint64_t axis, const element::Type& index_element_type)
        : Op({arg}),
          m_axis(axis),
          m_index_element_type(index_element_type) {}

    uint64_t m_axis = 0;
    element::Type m_index_element_type = element::i64;
};

}  // namespace qx::op::util
