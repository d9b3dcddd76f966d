// The CompiledModel handle.
#include "quorvix/runtime/compiled_model.hpp"

#include "core_blob.hpp"
#include "core_handle.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/runtime/plugin/icompiled_model.hpp"
#include "quorvix/runtime/plugin/iinfer_request.hpp"
#include "quorvix/runtime/plugin/iplugin.hpp"
#include "quorvix/runtime/plugin/iremote_context.hpp"

namespace qx {
namespace {

// Throws unless there is exactly one port, so input() on a model with two inputs, or with none,
// reports the count and asks for an index or a tensor name instead.
const Output<const Node>& single(const std::vector<Output<const Node>>& ports, const char* kind) {
    if (ports.size() != 1)
        QX_THROW("The compiled model has ", ports.size(), " ", kind, "s; name the ", kind,
                 " by index or tensor name");
    return ports[0];
}

// For index 3 of two outputs the message reads "output index 3 is out of range: the compiled model
// has 2 outputs"; the plural s is left off only when the count is one.
const Output<const Node>& at(const std::vector<Output<const Node>>& ports, size_t index, const char* kind) {
    if (index >= ports.size())
        QX_THROW(kind, " index ", index, " is out of range: the compiled model has ", ports.size(), " ", kind,
                 ports.size() == 1 ? "" : "s");
    return ports[index];
}

// Returns the first port whose name set contains the text; a port may carry several tensor names,
// and any one of them matches.
const Output<const Node>& named(const std::vector<Output<const Node>>& ports,
                                const std::string& tensor_name,
                                const char* kind) {
    for (const auto& port : ports)
        if (port.get_names().count(tensor_name))
            return port;
    QX_THROW("The compiled model has no ", kind, " with the tensor name '", tensor_name, "'");
}

}  // namespace

#define QX_COMPILED() detail::handle_impl(m_impl, "CompiledModel")

CompiledModel::CompiledModel(std::shared_ptr<ICompiledModel> impl, std::shared_ptr<void> so)
    : m_impl(std::move(impl)),
      m_so(std::move(so)) {
    QX_ASSERT(m_impl, "CompiledModel was not initialized");
}

// Returns a reference into the implementation's own list, which stays valid while a handle keeps
// that implementation alive.
const std::vector<Output<const Node>>& CompiledModel::inputs() const {
    return QX_COMPILED().inputs();
}

const std::vector<Output<const Node>>& CompiledModel::outputs() const {
    return QX_COMPILED().outputs();
}

const Output<const Node>& CompiledModel::input() const {
    return single(inputs(), "input");
}

const Output<const Node>& CompiledModel::input(size_t index) const {
    return at(inputs(), index, "input");
}

const Output<const Node>& CompiledModel::input(const std::string& tensor_name) const {
    return named(inputs(), tensor_name, "input");
}

const Output<const Node>& CompiledModel::output() const {
    return single(outputs(), "output");
}

const Output<const Node>& CompiledModel::output(size_t index) const {
    return at(outputs(), index, "output");
}

const Output<const Node>& CompiledModel::output(const std::string& tensor_name) const {
    return named(outputs(), tensor_name, "output");
}

InferRequest CompiledModel::create_infer_request() {
    // The request also gets the library handle, so the library stays loaded while any request
    // lives, even after this CompiledModel is gone.
    return InferRequest(QX_COMPILED().create_infer_request(), m_so);
}

void CompiledModel::export_model(std::ostream& stream) const {
    const ICompiledModel& impl = QX_COMPILED();
    const auto& plugin = impl.get_plugin();
    blob::WriteGuard guard(stream);
    try {
        // The header names the device, or is empty when the implementation has no plugin;
        // import_model reads it first and refuses a blob made for another device.
        blob::write_header(stream, plugin ? plugin->get_device_name() : std::string());
        impl.export_model(stream);
        // Flushed inside the try, so a failure raised while flushing is caught and reported the
        // same way as one raised while writing.
        stream.flush();
    } catch (const std::ios_base::failure&) {
        QX_THROW("Could not export the compiled model: the output stream failed to write");
    }
}

void CompiledModel::set_property(const AnyMap& properties) {
    QX_COMPILED().set_property(properties);
}

Any CompiledModel::get_property(const std::string& name) const {
    return QX_COMPILED().get_property(name);
}

std::shared_ptr<const Model> CompiledModel::get_runtime_model() const {
    return QX_COMPILED().get_runtime_model();
}

void CompiledModel::release_memory() {
    QX_COMPILED().release_memory();
}

RemoteContext CompiledModel::get_context() const {
    // The context shares the library handle, just as requests do.
    return RemoteContext(QX_COMPILED().get_context(), m_so);
}

}  // namespace qx
