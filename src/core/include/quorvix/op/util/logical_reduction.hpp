/*
 * Base for boolean reductions, building on ReductionBase and overriding type validation; its
 * constructors are protected, so only derived reduction operations create it.
 */
#pragma once
// qx::op::util::LogicalReduction: reductions of boolean data (ReduceLogicalAnd, ...).

#include "quorvix/op/util/reduction_base.hpp"

namespace qx::op::util {

class LogicalReduction : public ReductionBase {
public:
    QX_OP("LogicalReduction", "util", ReductionBase);
    ~LogicalReduction() override;

    void validate_and_infer_types() override;

protected:
    LogicalReduction() = default;
    using ReductionBase::ReductionBase;
};

}  // namespace qx::op::util
