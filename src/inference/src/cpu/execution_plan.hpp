#pragma once
// The CPU device's executable form of a model. Compilation builds the plan once; every inference
// request keeps its own State (buffers, variable values, profiling records) and runs the plan on
// it, so requests of one compiled model run concurrently without sharing mutable data.

#include <atomic>
#include <memory>
#include <vector>

#include "quorvix/core/node.hpp"
#include "quorvix/runtime/profiling_info.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx {
class IVariableState;
class Model;
}  // namespace qx

namespace qx::cpu {

struct PlanConfig {
    bool profiling = false;  // record per-node times (PERF_COUNT)
    size_t threads = 0;      // threads a single run may use; 0 for the device's default
};

class ExecutionPlan {
public:
    // `model` becomes the plan's own (the caller hands over a clone it does not touch again).
    ExecutionPlan(std::shared_ptr<Model> model, PlanConfig config);
    ~ExecutionPlan();

    // What one request keeps between runs. Its contents are the plan's own (Data is defined
    // where the plan is); the class is complete here so that callers can own states.
    class State {
    public:
        struct Data;
        explicit State(std::unique_ptr<Data> data);
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State();
        Data& data() const { return *m_data; }

    private:
        std::unique_ptr<Data> m_data;
    };
    std::unique_ptr<State> make_state() const;

    // Runs the model: `inputs` in parameter order; `outputs` in result order, where an empty
    // handle receives a new tensor and a given tensor receives the result (reshaped if it owns
    // its memory). Checks `cancelled` between nodes and throws qx::Cancelled when it is set.
    void run(State& state,
             const TensorVector& inputs,
             TensorVector& outputs,
             const std::atomic<bool>* cancelled = nullptr) const;

    // Frees the buffers of `state` (its arena and the tensors of dynamic values); its next run
    // allocates them again. Variable values and profiling records stay. Not while it runs.
    void release_memory(State& state) const;

    // Records of the last run of `state` (empty when profiling is off).
    std::vector<ProfilingInfo> get_profiling_info(const State& state) const;
    // The variable states of `state`, in the model's variable order.
    std::vector<std::shared_ptr<IVariableState>> query_state(State& state) const;

    // The model as compiled (after folding); its parameters and results are the ports. Constants
    // whose bytes only the kernels hold, in forms of their own, read as zeros here
    // (plan/released_constants.hpp): read them through the two models below.
    const std::shared_ptr<const Model>& get_model() const;
    // The model an export writes: the compiled one, or, where the plan holds steps of the CPU
    // device's own (int8 steps) that no reader knows, the model as it came before them; every
    // constant with its bytes.
    std::shared_ptr<const Model> get_exported_model() const;
    // The execution graph with per-node runtime information (layer type, exec type, ...), every
    // constant with its bytes.
    std::shared_ptr<const Model> get_runtime_model() const;
    const PlanConfig& get_config() const;

    // Bytes of the arena each state allocates for the static intermediate values, and the bytes
    // those values would take without sharing memory.
    size_t get_arena_size() const;
    size_t get_intermediate_size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Hands the heap pages that freed memory left behind back to the system (where the C library
// can): the per-thread heaps keep them otherwise, as resident memory.
void hand_back_freed_pages();

}  // namespace qx::cpu
