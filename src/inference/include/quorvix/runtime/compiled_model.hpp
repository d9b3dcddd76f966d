#pragma once
// qx::CompiledModel: a model compiled for one device. A handle: copies share the compiled model,
// and the inference requests it creates keep it alive.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/core/node_output.hpp"
#include "quorvix/runtime/infer_request.hpp"
#include "quorvix/runtime/properties.hpp"
#include "quorvix/runtime/remote_context.hpp"

namespace qx {

class ICompiledModel;
class Model;

class CompiledModel {
public:
    CompiledModel() = default;
    CompiledModel(std::shared_ptr<ICompiledModel> impl, std::shared_ptr<void> so = {});

    // Ports of the compiled model: Parameters and Results of its own copy of the source model,
    // with the same names, element types and shapes.
    const std::vector<Output<const Node>>& inputs() const;
    const std::vector<Output<const Node>>& outputs() const;
    // The single input/output (qx::Exception when there are several), by index, by tensor name.
    const Output<const Node>& input() const;
    const Output<const Node>& input(size_t index) const;
    const Output<const Node>& input(const std::string& tensor_name) const;
    const Output<const Node>& output() const;
    const Output<const Node>& output(size_t index) const;
    const Output<const Node>& output(const std::string& tensor_name) const;

    InferRequest create_infer_request();
    // Writes the compiled model as a blob that Core::import_model reads back.
    void export_model(std::ostream& stream) const;

    void set_property(const AnyMap& properties);
    Any get_property(const std::string& name) const;
    template <class T, PropertyMutability M>
    T get_property(const Property<T, M>& property) const {
        return get_property(property.name()).template as<T>();
    }

    // The device's execution graph: one node per executed kernel, with runtime information.
    std::shared_ptr<const Model> get_runtime_model() const;
    // Frees intermediate buffers and caches while no request runs.
    void release_memory();
    RemoteContext get_context() const;

    const std::shared_ptr<ICompiledModel>& impl() const { return m_impl; }
    explicit operator bool() const noexcept { return static_cast<bool>(m_impl); }

private:
    std::shared_ptr<ICompiledModel> m_impl;
    std::shared_ptr<void> m_so;
};

}  // namespace qx
