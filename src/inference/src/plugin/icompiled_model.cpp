// The base of a device's compiled model: its ports and the asynchronous requests over the
// device's synchronous ones.
#include "quorvix/runtime/plugin/icompiled_model.hpp"

#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/runtime/plugin/executor.hpp"
#include "quorvix/runtime/plugin/iinfer_request.hpp"
#include "quorvix/runtime/plugin/iplugin.hpp"
#include "quorvix/runtime/plugin/iremote_context.hpp"

namespace qx {

// The executors are kept as given: a null callback executor is allowed here, and a null task
// executor fails only later, in create_infer_request.
ICompiledModel::ICompiledModel(const std::shared_ptr<const Model>& model,
                               const std::shared_ptr<const IPlugin>& plugin,
                               std::shared_ptr<ITaskExecutor> task_executor,
                               std::shared_ptr<ITaskExecutor> callback_executor)
    : m_plugin(plugin),
      m_task_executor(std::move(task_executor)),
      m_callback_executor(std::move(callback_executor)) {
    // The model must be non-null; only its input and output ports are copied, and the model itself
    // is not kept.
    QX_ASSERT(model, "A compiled model needs a model");
    m_inputs = model->inputs();
    m_outputs = model->outputs();
}

ICompiledModel::~ICompiledModel() = default;

std::shared_ptr<IAsyncInferRequest> ICompiledModel::create_infer_request() const {
    QX_ASSERT(m_task_executor, "The compiled model has no executor to run requests on");
    // Each call wraps a new synchronous request from the device in an asynchronous one that shares
    // this model's two executors.
    return std::make_shared<IAsyncInferRequest>(create_sync_infer_request(), m_task_executor, m_callback_executor);
}

// Does nothing here.
void ICompiledModel::release_memory() {}

// The properties are ignored, and the call goes to the one-argument export_model.
void ICompiledModel::export_model(std::ostream& model, const AnyMap&) const {
    export_model(model);
}

std::shared_ptr<IRemoteContext> ICompiledModel::get_context() const {
    // This always throws; the message names the device when a plugin was given, and uses a generic
    // phrase otherwise.
    QX_THROW("The device ", m_plugin ? m_plugin->get_device_name() : std::string("of this compiled model"),
             " has no remote context");
}

}  // namespace qx
