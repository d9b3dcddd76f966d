#pragma once
// Sequences and optional values of ONNX graphs, resolved while the graph converts.
//
// The core has tensors only. A sequence whose length the converter knows (SequenceConstruct,
// SequenceEmpty, a split into a known number of parts, and what inserting or erasing at constant
// positions makes of those) is kept as its list of element values: a CompositeValue node whose
// inputs are the elements. Sequence operators on it resolve to the element values themselves,
// so no sequence exists at run time. Any other value a sequence operator meets is taken as a
// stacked sequence: a tensor whose first axis runs over the elements (what a model output, an
// If or a loop makes of a sequence); operators on it become slices, concatenations and gathers.
//
// An optional value is its value when present; an absent one is a CompositeValue without
// inputs. OptionalHasElement is therefore known at conversion time.
//
// CompositeValue nodes never reach the core model: when a graph (or a body graph) is converted,
// those its results read are replaced by their stacked form (materialize), elements of one
// shape stacked on a new first axis; an absent optional sequence becomes an empty stack.

#include <optional>

#include "quorvix/core/model.hpp"
#include "quorvix/op/op.hpp"

namespace qx::onnx_fe {

class CompositeValue : public op::Op {
public:
    QX_OP("ONNXCompositeValue", "util");
    // A sequence, or an absent optional sequence or tensor.
    enum class Kind { sequence, absent_sequence, absent_tensor };
    // A sequence of the given elements; `type` and `element_shape` describe the elements when
    // there are none.
    CompositeValue(Kind kind, const OutputVector& elements, element::Type type, PartialShape element_shape);
    ~CompositeValue() override;

    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

    Kind kind() const { return m_kind; }
    const element::Type& type() const { return m_type; }
    const PartialShape& element_shape() const { return m_element_shape; }
    // The elements stacked on a new first axis.
    Output<Node> stacked() const;

private:
    Kind m_kind;
    element::Type m_type;
    PartialShape m_element_shape;
};

// The node behind `value` when it is a CompositeValue.
std::shared_ptr<CompositeValue> as_composite(const Output<Node>& value);
// Replaces every CompositeValue the model computes by its stacked form; a NodeValidationFailure
// names a sequence whose elements cannot be stacked or an absent value of a tensor type.
void materialize(const std::shared_ptr<Model>& model);

}  // namespace qx::onnx_fe
