#include "cpu_infer_request.hpp"

#include "quorvix/runtime/plugin/ivariable_state.hpp"

namespace qx::cpu {

CpuInferRequest::CpuInferRequest(const std::shared_ptr<const CpuCompiledModel>& compiled_model)
    : ISyncInferRequest(compiled_model),
      m_plan(compiled_model->plan()),
      m_state(m_plan.make_state()) {}

CpuInferRequest::~CpuInferRequest() = default;

void CpuInferRequest::infer() {
    TensorVector inputs;
    inputs.reserve(get_inputs().size());
    for (size_t i = 0; i < get_inputs().size(); ++i)
        inputs.push_back(input_for_infer(i));
    TensorVector outputs;
    outputs.reserve(get_outputs().size());
    for (const auto& port : get_outputs())
        outputs.push_back(get_tensor(port));
    m_plan.run(*m_state, inputs, outputs, cancel_flag());
    // An output that had no tensor (its element type is known only now) keeps the new one.
    for (size_t i = 0; i < outputs.size(); ++i)
        if (!(get_tensor(get_outputs()[i]) == outputs[i]))
            set_tensor(get_outputs()[i], outputs[i]);
}

std::vector<ProfilingInfo> CpuInferRequest::get_profiling_info() const {
    return m_plan.get_profiling_info(*m_state);
}

std::vector<std::shared_ptr<IVariableState>> CpuInferRequest::query_state() const {
    return m_plan.query_state(*m_state);
}

}  // namespace qx::cpu
