#include "cpu_compiled_model.hpp"

#include <cstring>
#include <sstream>

#include "core_blob.hpp"
#include "cpu_infer_request.hpp"
#include "quorvix/core/except.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/runtime/plugin/executor.hpp"
#include "quorvix/runtime/plugin/iplugin.hpp"

namespace qx::cpu {
namespace {

// Read-only keys of a compiled model besides the device settings it reports.
const std::vector<std::string>& own_names() {
    static const std::vector<std::string> names = {
        supported_properties.name(),       model_name.name(),        optimal_number_of_infer_requests.name(),
        execution_devices.name(),          loaded_from_cache.name(),
    };
    return names;
}

}  // namespace

std::shared_ptr<CpuCompiledModel> CpuCompiledModel::create(std::shared_ptr<Model> model,
                                                           const std::shared_ptr<const IPlugin>& plugin,
                                                           const CpuConfig& config,
                                                           bool loaded_from_cache) {
    PlanConfig plan_config;
    plan_config.profiling = config.profiling();
    plan_config.threads = config.threads_per_stream();
    auto plan = std::make_shared<const ExecutionPlan>(std::move(model), plan_config);
    return std::make_shared<CpuCompiledModel>(std::move(plan), plugin, config, loaded_from_cache);
}

CpuCompiledModel::CpuCompiledModel(std::shared_ptr<const ExecutionPlan> plan,
                                   const std::shared_ptr<const IPlugin>& plugin,
                                   const CpuConfig& config,
                                   bool loaded_from_cache)
    : ICompiledModel(plan->get_model(), plugin, make_thread_pool_executor(config.streams(), "qx-cpu-stream")),
      m_plan(std::move(plan)),
      m_config(config),
      m_loaded_from_cache(loaded_from_cache) {
    m_arenas.reserve(config.streams());
    for (size_t i = 0; i < config.streams(); ++i)
        m_arenas.emplace_back(config.threads_per_stream());
}

const ThreadArena& CpuCompiledModel::next_arena() const {
    return m_arenas[m_requests.fetch_add(1, std::memory_order_relaxed) % m_arenas.size()];
}

std::shared_ptr<ISyncInferRequest> CpuCompiledModel::create_sync_infer_request() const {
    auto self = std::static_pointer_cast<const CpuCompiledModel>(shared_from_this());
    return std::make_shared<CpuInferRequest>(self);
}

void CpuCompiledModel::export_model(std::ostream& stream) const {
    std::ostringstream xml;
    std::ostringstream bin;
    serialize(*m_plan->get_model(), xml, bin);
    blob::write_bytes(stream, xml.str());
    blob::write_bytes(stream, bin.str());
    const AnyMap& values = m_config.explicit_values();
    blob::write_u64(stream, values.size());
    for (const auto& [name, value] : values) {
        blob::write_bytes(stream, name);
        blob::write_bytes(stream, value.read_any_as<std::string>());
    }
}

std::shared_ptr<CpuCompiledModel> CpuCompiledModel::import(std::istream& stream,
                                                           const std::shared_ptr<const IPlugin>& plugin,
                                                           CpuConfig config,
                                                           const AnyMap& properties,
                                                           bool loaded_from_cache,
                                                           const OperationFactory& factory) {
    const std::string xml = blob::read_bytes(stream);
    const std::string bin = blob::read_bytes(stream);
    AnyMap kept;
    const uint64_t count = blob::read_u64(stream);
    for (uint64_t i = 0; i < count; ++i) {
        std::string name = blob::read_bytes(stream);
        kept[name] = blob::read_bytes(stream);
    }
    config.set(kept);
    config.set(properties);
    // The weights get a block of their own: the model's constants may keep viewing it.
    Tensor weights(element::u8, Shape{bin.size()});
    if (!bin.empty())
        std::memcpy(weights.data(), bin.data(), bin.size());
    return create(read_ir(xml, weights, factory), plugin, config, loaded_from_cache);
}

std::shared_ptr<const Model> CpuCompiledModel::get_runtime_model() const {
    return m_plan->get_runtime_model();
}

void CpuCompiledModel::set_property(const AnyMap& properties) {
    for (const auto& entry : properties) {
        const auto& own = own_names();
        const bool known =
            CpuConfig::is_writable(entry.first) || std::find(own.begin(), own.end(), entry.first) != own.end();
        if (known)
            QX_THROW("The property '", entry.first,
                     "' of a compiled model cannot change: give it to compile_model instead");
        CpuConfig::refuse(entry.first, false, "CPU compiled model");
    }
}

Any CpuCompiledModel::get_property(const std::string& name) const {
    if (name == supported_properties.name()) {
        std::vector<PropertyName> names;
        for (const auto& key : own_names())
            names.emplace_back(key, PropertyMutability::RO);
        for (const auto& key : CpuConfig::writable_names())
            names.emplace_back(key, PropertyMutability::RO);
        return names;
    }
    if (name == model_name.name())
        return m_plan->get_model()->get_friendly_name();
    if (name == optimal_number_of_infer_requests.name())
        return m_config.optimal_requests();
    if (name == execution_devices.name())
        return std::vector<std::string>{get_plugin() ? get_plugin()->get_device_name() : std::string("CPU")};
    if (name == loaded_from_cache.name())
        return m_loaded_from_cache;
    if (CpuConfig::is_writable(name))
        return m_config.get(name);
    CpuConfig::refuse(name, false, "CPU compiled model");
}

}  // namespace qx::cpu
