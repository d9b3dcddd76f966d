#pragma once
// The CPU device: compiles models into execution plans and runs them on its own threads.

#include <mutex>

#include "cpu_config.hpp"
#include "quorvix/runtime/plugin/iplugin.hpp"

namespace qx::cpu {

class CpuPlugin : public IPlugin {
public:
    CpuPlugin();

    // The process's CPU device, shared by every Core (made on first use).
    static std::shared_ptr<CpuPlugin> instance();

    std::shared_ptr<ICompiledModel> compile_model(const std::shared_ptr<const Model>& model,
                                                  const AnyMap& properties) const override;
    std::shared_ptr<ICompiledModel> import_model(std::istream& model, const AnyMap& properties) const override;
    std::shared_ptr<ICompiledModel> import_model_with_extensions(
        std::istream& model,
        const AnyMap& properties,
        const std::vector<Extension::Ptr>& extensions) const override;
    // The device's own defaults; every compile starts from them.
    void set_property(const AnyMap& properties) override;
    // `arguments` may carry settings that override the defaults for the answer (a Core's own
    // settings of the device).
    Any get_property(const std::string& name, const AnyMap& arguments) const override;
    std::map<std::string, std::string> query_model(const std::shared_ptr<const Model>& model,
                                                   const AnyMap& properties) const override;

    // The defaults with `properties` applied (qx::Exception for a key or value the device refuses).
    CpuConfig config_with(const AnyMap& properties) const;

private:
    mutable std::mutex m_mutex;
    CpuConfig m_config;
};

}  // namespace qx::cpu
