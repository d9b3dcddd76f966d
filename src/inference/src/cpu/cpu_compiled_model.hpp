#pragma once
// A model compiled for the CPU device: its execution plan, its settings, the executor whose
// threads (one per stream) run its asynchronous requests, and one thread arena per stream that
// bounds the threads of the runs of that stream's requests.

#include <atomic>
#include <mutex>

#include "quorvix/core/ir_reader.hpp"
#include "cpu_config.hpp"
#include "execution_plan.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/runtime/plugin/icompiled_model.hpp"

namespace qx::cpu {

class CpuInferRequest;

class CpuCompiledModel : public ICompiledModel {
public:
    // `model` becomes the plan's own: the caller hands over a copy it does not touch again.
    static std::shared_ptr<CpuCompiledModel> create(std::shared_ptr<Model> model,
                                                    const std::shared_ptr<const IPlugin>& plugin,
                                                    const CpuConfig& config,
                                                    bool loaded_from_cache = false);

    CpuCompiledModel(std::shared_ptr<const ExecutionPlan> plan,
                     const std::shared_ptr<const IPlugin>& plugin,
                     const CpuConfig& config,
                     bool loaded_from_cache);

    // The device's part of the blob: the model as IR text, its weights, then the settings given
    // explicitly, as (key, text) pairs. With CACHE_MODE OPTIMIZE_SIZE and the compiled model
    // (MODEL_PTR) among the options, weights that model holds are left out: the blob records
    // where in that model's weights they lie.
    void export_model(std::ostream& model) const override;
    void export_model(std::ostream& model, const AnyMap& options) const override;
    // Reads what export_model wrote; `properties` override the settings it kept. A blob without
    // all its weights needs `weights_source`, the model it was compiled from; `factory` makes
    // the operations of the Core's extensions.
    static std::shared_ptr<CpuCompiledModel> import(std::istream& model,
                                                    const std::shared_ptr<const IPlugin>& plugin,
                                                    CpuConfig config,
                                                    const AnyMap& properties,
                                                    bool loaded_from_cache = false,
                                                    const std::shared_ptr<const Model>& weights_source = {},
                                                    const OperationFactory& factory = {});

    std::shared_ptr<const Model> get_runtime_model() const override;
    void set_property(const AnyMap& properties) override;
    Any get_property(const std::string& name) const override;
    // Each idle request frees its intermediate buffers (a running one keeps them).
    void release_memory() override;

    const ExecutionPlan& plan() const { return *m_plan; }
    // The arena of the stream a new request belongs to: requests take the streams in turn.
    const ThreadArena& next_arena() const;

protected:
    std::shared_ptr<ISyncInferRequest> create_sync_infer_request() const override;

private:
    std::shared_ptr<const ExecutionPlan> m_plan;
    CpuConfig m_config;
    bool m_loaded_from_cache;
    std::vector<ThreadArena> m_arenas;
    mutable std::atomic<size_t> m_requests{0};
    // The requests made, for release_memory.
    mutable std::mutex m_made_mutex;
    mutable std::vector<std::weak_ptr<CpuInferRequest>> m_made;
};

}  // namespace qx::cpu
