#pragma once
// An inference request of the CPU device: runs the compiled model's plan on a State of its own,
// so requests of one compiled model run at the same time without sharing mutable data.

#include <utility>

#include "cpu_compiled_model.hpp"
#include "quorvix/runtime/plugin/iinfer_request.hpp"

namespace qx::cpu {

class CpuInferRequest : public ISyncInferRequest {
public:
    explicit CpuInferRequest(const std::shared_ptr<const CpuCompiledModel>& compiled_model);
    ~CpuInferRequest() override;

    void infer() override;
    std::vector<ProfilingInfo> get_profiling_info() const override;
    std::vector<std::shared_ptr<IVariableState>> query_state() const override;

private:
    const ExecutionPlan& m_plan;
    decltype(std::declval<const ExecutionPlan&>().make_state()) m_state;
};

}  // namespace qx::cpu
