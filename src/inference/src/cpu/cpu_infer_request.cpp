/*
 * Runs one inference of the compiled model. Under the request's mutex it gathers the bound input
 * and output tensors and runs the plan on the request's own state inside the stream's thread
 * arena. A failure is rethrown once the run is outside the arena, and outputs the plan had to
 * create are adopted afterwards. release_memory frees the state's buffers only when no run holds
 * the mutex.
 */
#include "cpu_infer_request.hpp"

#include <cxxabi.h>

#include <exception>

#include "quorvix/runtime/plugin/ivariable_state.hpp"

namespace qx::cpu {

CpuInferRequest::CpuInferRequest(const std::shared_ptr<const CpuCompiledModel>& compiled_model)
    : ISyncInferRequest(compiled_model),
      m_plan(compiled_model->plan()),
      m_arena(compiled_model->next_arena()),
      m_state(m_plan.make_state()),
      m_inputs(get_inputs().size()),
      m_outputs(get_outputs().size()) {}

CpuInferRequest::~CpuInferRequest() = default;

void CpuInferRequest::infer() {
    std::lock_guard<std::mutex> running(m_run);
    // Clears both tensor vectors on every way out of infer, a thrown failure included, so the
    // request never keeps the caller's tensors between runs.
    struct Release {
        TensorVector& inputs;
        TensorVector& outputs;
        ~Release() {
            for (auto& tensor : inputs)
                tensor = Tensor();
            for (auto& tensor : outputs)
                tensor = Tensor();
        }
    } release{m_inputs, m_outputs};
    for (size_t i = 0; i < m_inputs.size(); ++i)
        m_inputs[i] = input_for_infer(i);
    for (size_t i = 0; i < m_outputs.size(); ++i)
        m_outputs[i] = output_tensor(i);
    // The failure is carried out of the arena as it is, so its type survives.
    std::exception_ptr failure;
    m_arena.execute([&] {
        try {
            m_plan.run(*m_state, m_inputs, m_outputs, cancel_flag());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure)
        std::rethrow_exception(failure);
    // An output that had no tensor (its element type is known only now) keeps the new one.
    for (size_t i = 0; i < m_outputs.size(); ++i)
        if (!(output_tensor(i) == m_outputs[i]))
            set_tensor(get_outputs()[i], m_outputs[i]);
}

void CpuInferRequest::release_memory() {
    // try_to_lock: a request in the middle of a run keeps its buffers, and the caller does not
    // wait for the run to end.
    std::unique_lock<std::mutex> idle(m_run, std::try_to_lock);
    if (idle)
        m_plan.release_memory(*m_state);
}

std::vector<ProfilingInfo> CpuInferRequest::get_profiling_info() const {
    return m_plan.get_profiling_info(*m_state);
}

std::vector<std::shared_ptr<IVariableState>> CpuInferRequest::query_state() const {
    return m_plan.query_state(*m_state);
}

}  // namespace qx::cpu
