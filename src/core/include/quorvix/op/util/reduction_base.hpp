#pragma once
// qx::op::util::ReductionBase: the base of reductions over the axes given by input 1.
//
// Inputs: 0 the data, 1 the axes (an integer scalar or 1D tensor; negative axes count from the
// end; duplicates merge). Attribute "keep_dims": reduced axes stay as length 1 instead of being
// removed. Empty axes reduce nothing: the output equals the input.
//
// The output shape is exact when the axes are constant; otherwise it keeps what is known (the
// rank with keep_dims, each dimension either itself or 1).

#include "quorvix/base/axis_set.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op::util {

class ReductionBase : public Op {
public:
    QX_OP("ReductionBase", "util");
    ~ReductionBase() override;

    bool visit_attributes(AttributeVisitor& visitor) override;

    // Whether input 1 holds values known before the model runs.
    bool reduction_axes_constant() const;
    // The axes of input 1, non-negative and ascending. Throws qx::Exception when they are not
    // constant, and a validation failure when one is out of the data's rank.
    AxisSet get_reduction_axes() const;
    // Connects input 1 to a new constant holding `reduction_axes` and revalidates.
    void set_reduction_axes(const AxisSet& reduction_axes);

    bool get_keep_dims() const { return m_keep_dims; }
    void set_keep_dims(bool keep_dims) { m_keep_dims = keep_dims; }

protected:
    ReductionBase() = default;
    ReductionBase(const Output<Node>& arg, const Output<Node>& reduction_axes, bool keep_dims = false)
        : Op({arg, reduction_axes}),
          m_keep_dims(keep_dims) {}

    // Checks the input count and the axes input.
    void validate_reduction_inputs();
    // The shape of the output for data of `input_shape`.
    PartialShape infer_reduction_output_shape(const PartialShape& input_shape) const;

    bool m_keep_dims = false;
};

}  // namespace qx::op::util
