#pragma once
// qx::op::util::ArithmeticReduction: reductions of numeric data (ReduceSum, ReduceMax, ...).
// The output has the data's element type; boolean data is refused.

#include "quorvix/op/util/reduction_base.hpp"

namespace qx::op::util {

class ArithmeticReduction : public ReductionBase {
public:
    QX_OP("ArithmeticReduction", "util", ReductionBase);
    ~ArithmeticReduction() override;

    void validate_and_infer_types() override;

protected:
    ArithmeticReduction() = default;
    using ReductionBase::ReductionBase;
};

}  // namespace qx::op::util
