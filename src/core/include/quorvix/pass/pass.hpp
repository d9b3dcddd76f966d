#pragma once
// Pass bases: PassBase (name, type information, pass configuration) and ModelPass (a pass over a
// whole model). A pass runs on the caller's thread; the core holds no lock of its own while a
// pass runs, so passes may call into Python.

#include <memory>
#include <set>
#include <string>

#include "quorvix/base/type_info.hpp"

namespace qx {
class Model;
}

namespace qx::pass {

// Which passes a manager skips, by type information. One configuration is shared by a manager
// and the passes registered in it.
class PassConfig {
public:
    void disable(const DiscreteTypeInfo& type_info);
    void enable(const DiscreteTypeInfo& type_info);
    bool is_disabled(const DiscreteTypeInfo& type_info) const;
    bool is_enabled(const DiscreteTypeInfo& type_info) const { return !is_disabled(type_info); }

    template <class T>
    void disable() {
        disable(T::get_type_info_static());
    }
    template <class T>
    void enable() {
        enable(T::get_type_info_static());
    }

private:
    // Compared by name and version text, so records of one type made in different libraries agree.
    std::set<DiscreteTypeInfo> m_disabled;
};

class PassBase {
public:
    PassBase();
    // Virtual operations in a fixed order (bindings rely on it): destructor, set_pass_config,
    // get_type_info.
    virtual ~PassBase();
    virtual void set_pass_config(const std::shared_ptr<PassConfig>& pass_config);
    virtual const DiscreteTypeInfo& get_type_info() const;
    static const DiscreteTypeInfo& get_type_info_static();

    // The name given with set_name, else the type information's name.
    std::string get_name() const;
    void set_name(const std::string& name) { m_name = name; }
    std::shared_ptr<PassConfig> get_pass_config() const { return m_pass_config; }

private:
    std::string m_name;
    std::shared_ptr<PassConfig> m_pass_config;
};

class ModelPass : public PassBase {
public:
    ~ModelPass() override;
    const DiscreteTypeInfo& get_type_info() const override;
    static const DiscreteTypeInfo& get_type_info_static();
    // Transforms the model in place; true when it changed something.
    virtual bool run_on_model(const std::shared_ptr<Model>& model) = 0;
};

}  // namespace qx::pass

// Type information of a pass class: QX_PASS_RTTI("Name", Base) inside the class body.
#define QX_PASS_RTTI(TYPE_NAME, BASE)                                                        \
    static const ::qx::DiscreteTypeInfo& get_type_info_static() {                           \
        static const ::qx::DiscreteTypeInfo info{TYPE_NAME, "0", &BASE::get_type_info_static()}; \
        return info;                                                                        \
    }                                                                                       \
    const ::qx::DiscreteTypeInfo& get_type_info() const override { return get_type_info_static(); }
