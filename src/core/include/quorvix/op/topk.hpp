#pragma once
// TopK: the k largest (or smallest) elements along one axis, and their indices. Three versions:
// v1 (k of type i64) and v3 (k of any integer type) are index reductions, whose reduction axis
// is the axis normalised against the data's rank; v11 adds "stable".
//
// Inputs: data (numeric) and k (an integer scalar, not negative). Outputs: 0 the values, of the
// data's element type; 1 their indices along the axis, of "index_element_type" (i32 or i64).
// Along the axis the outputs hold min(k, length) elements.
// Attributes:
//   "axis"                in [-rank, rank - 1]; negative counts from the end
//   "mode"                "max" (largest first) or "min" (smallest first)
//   "sort"                "value": by value in the mode's order; "index": by ascending index;
//                         "none": in the mode's order as well (any order is allowed)
//   "index_element_type"  i32 (the default) or i64
//   "stable"              equal values keep their index order; they always do here
// NaN counts as larger than every number (the first for "max", the last for "min").

#include <cstdint>

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/op.hpp"
#include "quorvix/op/util/index_reduction.hpp"

namespace qx::op {

enum class TopKMode { MAX, MIN };
enum class TopKSortType { NONE, SORT_INDICES, SORT_VALUES };

namespace v1 {

// The axis is kept as the reduction axis: as given until the data's rank is known, then
// normalised (so a negative axis of a data input of unknown rank reads back as a large number).
class TopK : public util::IndexReduction {
public:
    QX_OP("TopK", "opset1", util::IndexReduction);
    TopK() = default;
    TopK(const Output<Node>& data,
         const Output<Node>& k,
         int64_t axis,
         TopKMode mode,
         TopKSortType sort,
         const element::Type& index_element_type = element::i32);
    TopK(const Output<Node>& data,
         const Output<Node>& k,
         int64_t axis,
         const std::string& mode,
         const std::string& sort,
         const element::Type& index_element_type = element::i32);
    ~TopK() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    int64_t get_provided_axis() const { return static_cast<int64_t>(m_axis); }
    void set_axis(int64_t axis) { m_axis = static_cast<uint64_t>(axis); }
    TopKMode get_mode() const { return m_mode; }
    void set_mode(TopKMode mode) { m_mode = mode; }
    TopKSortType get_sort_type() const { return m_sort; }
    void set_sort_type(TopKSortType sort) { m_sort = sort; }
    // k when input 1 is constant, 0 otherwise.
    size_t get_k() const;

protected:
    // Whether k may have any integer element type (v3) or must be i64 (v1).
    virtual bool any_integer_k() const { return false; }
    // Sets inputs and attributes and validates: called by the constructor of the version made,
    // so that validation sees that version.
    void init(const Output<Node>& data,
              const Output<Node>& k,
              int64_t axis,
              TopKMode mode,
              TopKSortType sort,
              const element::Type& index_element_type);

    TopKMode m_mode = TopKMode::MAX;
    TopKSortType m_sort = TopKSortType::NONE;
};

}  // namespace v1

namespace v3 {

class TopK : public v1::TopK {
public:
    QX_OP("TopK", "opset3", v1::TopK);
    TopK() = default;
    TopK(const Output<Node>& data,
         const Output<Node>& k,
         int64_t axis,
         TopKMode mode,
         TopKSortType sort,
         const element::Type& index_element_type = element::i32);
    TopK(const Output<Node>& data,
         const Output<Node>& k,
         int64_t axis,
         const std::string& mode,
         const std::string& sort,
         const element::Type& index_element_type = element::i32);
    ~TopK() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

protected:
    bool any_integer_k() const override { return true; }
};

}  // namespace v3

namespace v11 {

class TopK : public Op {
public:
    QX_OP("TopK", "opset11");
    TopK() = default;
    TopK(const Output<Node>& data,
         const Output<Node>& k,
         int64_t axis,
         TopKMode mode,
         TopKSortType sort,
         const element::Type& index_element_type = element::i32,
         bool stable = false);
    // Mode and sort by their names ("max", "value", ...).
    TopK(const Output<Node>& data,
         const Output<Node>& k,
         int64_t axis,
         const std::string& mode,
         const std::string& sort,
         const element::Type& index_element_type = element::i32,
         bool stable = false);
    ~TopK() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    // The axis as given, and normalised against the data's static rank (throws otherwise).
    int64_t get_provided_axis() const { return m_axis; }
    size_t get_axis() const;
    void set_axis(int64_t axis) { m_axis = axis; }
    TopKMode get_mode() const { return m_mode; }
    void set_mode(TopKMode mode) { m_mode = mode; }
    TopKSortType get_sort_type() const { return m_sort; }
    void set_sort_type(TopKSortType sort) { m_sort = sort; }
    const element::Type& get_index_element_type() const { return m_index_element_type; }
    void set_index_element_type(const element::Type& type) { m_index_element_type = type; }
    bool get_stable() const { return m_stable; }
    void set_stable(bool stable) { m_stable = stable; }
    // k when input 1 is constant, 0 otherwise.
    size_t get_k() const;

private:
    int64_t m_axis = -1;
    TopKMode m_mode = TopKMode::MAX;
    TopKSortType m_sort = TopKSortType::NONE;
    element::Type m_index_element_type = element::i32;
    bool m_stable = false;
};

}  // namespace v11
}  // namespace qx::op

namespace qx {

template <>
EnumNames<op::TopKMode>& EnumNames<op::TopKMode>::get();
template <>
EnumNames<op::TopKSortType>& EnumNames<op::TopKSortType>::get();

template <>
class AttributeAdapter<op::TopKMode> : public EnumAttributeAdapterBase<op::TopKMode> {
public:
    QX_RTTI("AttributeAdapter<op::TopKMode>");
    explicit AttributeAdapter(op::TopKMode& value) : EnumAttributeAdapterBase<op::TopKMode>(value) {}
};

template <>
class AttributeAdapter<op::TopKSortType> : public EnumAttributeAdapterBase<op::TopKSortType> {
public:
    QX_RTTI("AttributeAdapter<op::TopKSortType>");
    explicit AttributeAdapter(op::TopKSortType& value) : EnumAttributeAdapterBase<op::TopKSortType>(value) {}
};

std::ostream& operator<<(std::ostream& s, const op::TopKMode& mode);
std::ostream& operator<<(std::ostream& s, const op::TopKSortType& sort);

}  // namespace qx
