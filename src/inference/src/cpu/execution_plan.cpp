// First form of the plan: the whole model through the interpreter, with the request's variable
// values kept in its State. The planned executor (one kernel per node, memory plan) replaces it.
#include "execution_plan.hpp"

#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/util/variable_context.hpp"

namespace qx::cpu {

struct ExecutionPlan::Impl {
    std::shared_ptr<const Model> model;
    PlanConfig config;
};

class ExecutionPlan::State {
public:
    std::shared_ptr<op::util::VariableContext> variables = std::make_shared<op::util::VariableContext>();
};

ExecutionPlan::ExecutionPlan(std::shared_ptr<Model> model, PlanConfig config)
    : m_impl(std::make_unique<Impl>(Impl{std::move(model), config})) {}

ExecutionPlan::~ExecutionPlan() = default;

std::unique_ptr<ExecutionPlan::State> ExecutionPlan::make_state() const {
    return std::make_unique<State>();
}

void ExecutionPlan::run(State& state,
                        const TensorVector& inputs,
                        TensorVector& outputs,
                        const std::atomic<bool>* cancelled) const {
    if (cancelled && *cancelled)
        QX_CANCELLED("Infer Request was canceled");
    EvaluationContext context{{op::util::variable_context_key, state.variables}};
    evaluate_model(*m_impl->model, outputs, inputs, context);
}

std::vector<ProfilingInfo> ExecutionPlan::get_profiling_info(const State&) const {
    return {};
}

std::vector<std::shared_ptr<IVariableState>> ExecutionPlan::query_state(State&) const {
    return {};
}

const std::shared_ptr<const Model>& ExecutionPlan::get_model() const {
    return m_impl->model;
}

std::shared_ptr<const Model> ExecutionPlan::get_runtime_model() const {
    return m_impl->model;
}

const PlanConfig& ExecutionPlan::get_config() const {
    return m_impl->config;
}

}  // namespace qx::cpu
