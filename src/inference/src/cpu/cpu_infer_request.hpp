#pragma once
// An inference request of the CPU device: runs the compiled model's plan on a State of its own,
// so requests of one compiled model run at the same time without sharing mutable data. Its runs
// take place inside the thread arena of one stream, so the kernels' parallel loops of requests
// running at once share the cores instead of oversubscribing them.

#include <mutex>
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
    const ThreadArena* run_threads() const override { return &m_arena; }
    // Frees the request's intermediate buffers unless it is running; the next run makes them again.
    void release_memory();

private:
    std::mutex m_run;  // held while the plan runs on the state
    const ExecutionPlan& m_plan;
    const ThreadArena& m_arena;
    decltype(std::declval<const ExecutionPlan&>().make_state()) m_state;
    // The tensors of a run, kept between runs so that a run allocates no vectors; emptied after
    // each run so that the request does not hold the caller's memory.
    TensorVector m_inputs;
    TensorVector m_outputs;
};

}  // namespace qx::cpu
