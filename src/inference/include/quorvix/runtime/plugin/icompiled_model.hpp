#pragma once
// A device's implementation of a compiled model. The base keeps the ports (the Parameters and
// Results of the device's own copy of the model) and turns the device's synchronous requests
// into asynchronous ones running on the device's executor.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/core/node_output.hpp"

namespace qx {

class IAsyncInferRequest;
class IPlugin;
class IRemoteContext;
class ISyncInferRequest;
class ITaskExecutor;
class Model;

class ICompiledModel : public std::enable_shared_from_this<ICompiledModel> {
public:
    // `model` is the device's own copy; its parameters and results become the ports.
    ICompiledModel(const std::shared_ptr<const Model>& model,
                   const std::shared_ptr<const IPlugin>& plugin,
                   std::shared_ptr<ITaskExecutor> task_executor,
                   std::shared_ptr<ITaskExecutor> callback_executor = {});
    virtual ~ICompiledModel();

    const std::vector<Output<const Node>>& inputs() const { return m_inputs; }
    const std::vector<Output<const Node>>& outputs() const { return m_outputs; }

    // An asynchronous request over create_sync_infer_request, run on the task executor.
    virtual std::shared_ptr<IAsyncInferRequest> create_infer_request() const;
    // The device's part of an exported blob (the Core writes its own header first).
    virtual void export_model(std::ostream& model) const = 0;
    // The same, with what the caller knows: the model cache gives CACHE_MODE and the model that
    // was compiled (MODEL_PTR), whose weights an import may take again (OPTIMIZE_SIZE). The
    // default ignores the options.
    virtual void export_model(std::ostream& model, const AnyMap& options) const;
    virtual std::shared_ptr<const Model> get_runtime_model() const = 0;
    virtual void set_property(const AnyMap& properties) = 0;
    virtual Any get_property(const std::string& name) const = 0;
    virtual void release_memory();
    // The default refuses: the device has no remote context.
    virtual std::shared_ptr<IRemoteContext> get_context() const;

    const std::shared_ptr<const IPlugin>& get_plugin() const { return m_plugin; }
    const std::shared_ptr<ITaskExecutor>& get_task_executor() const { return m_task_executor; }
    const std::shared_ptr<ITaskExecutor>& get_callback_executor() const { return m_callback_executor; }

protected:
    virtual std::shared_ptr<ISyncInferRequest> create_sync_infer_request() const = 0;
    void set_task_executor(std::shared_ptr<ITaskExecutor> executor) { m_task_executor = std::move(executor); }

private:
    std::vector<Output<const Node>> m_inputs;
    std::vector<Output<const Node>> m_outputs;
    std::shared_ptr<const IPlugin> m_plugin;
    std::shared_ptr<ITaskExecutor> m_task_executor;
    std::shared_ptr<ITaskExecutor> m_callback_executor;
};

}  // namespace qx
