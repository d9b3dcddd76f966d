#pragma once
// Unique: the distinct elements of data (or, with an axis input, the distinct slices along that
// axis). Outputs: 0 the unique elements (slices); 1 the index of each one's first occurrence;
// 2 for every element (slice) of data, the position of its value among the unique ones; 3 how
// often each occurs. "sorted" orders them ascending (slices lexicographically), else by first
// occurrence. Outputs 1 and 2 have "index_element_type", output 3 "count_element_type" (i32 or
// i64). Without an axis, data is taken flat.

#include "quorvix/op/op.hpp"

namespace qx::op::v10 {

class Unique : public Op {
public:
    QX_OP("Unique", "opset10");
    Unique() = default;
    explicit Unique(const Output<Node>& data,
                    bool sorted = true,
                    const element::Type& index_element_type = element::i64,
                    const element::Type& count_element_type = element::i64);
    Unique(const Output<Node>& data,
           const Output<Node>& axis,
           bool sorted = true,
           const element::Type& index_element_type = element::i64,
           const element::Type& count_element_type = element::i64);
    ~Unique() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    bool get_sorted() const { return m_sorted; }
    const element::Type& get_index_element_type() const { return m_index_element_type; }
    const element::Type& get_count_element_type() const { return m_count_element_type; }

private:
    bool m_sorted = true;
    element::Type m_index_element_type = element::i64;
    element::Type m_count_element_type = element::i64;
};

}  // namespace qx::op::v10
