#pragma once
// qx::pass::Manager: runs registered passes over a model in registration order.
//
// Registration (register_pass<T>(args...) and register_pass_instance alike): the pass is
// appended, given the manager's pass configuration, and, when per-pass validation is on and the
// pass is not a Validate, followed by a Validate pass. Per-pass validation is on for a new
// manager and applies to passes registered after it is set. A pass whose type the configuration
// disables is skipped. A MatcherPass registered directly runs over every node in topological
// order, as a GraphRewrite holding only it would.
//
// Failures: an exception of a pass leaves run_passes at once; passes that ran before keep their
// changes. The manager holds no lock while passes run.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvix/pass/pass.hpp"

namespace qx::pass {

// Revalidates every node of the model (Model::validate_nodes_and_infer_types).
class Validate : public ModelPass {
public:
    QX_PASS_RTTI("Validate", ModelPass)
    bool run_on_model(const std::shared_ptr<Model>& model) override;
};

class Manager {
public:
    Manager();
    explicit Manager(std::shared_ptr<PassConfig> pass_config, std::string name = "UnnamedManager");
    virtual ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    template <class T, class... Args>
    std::shared_ptr<T> register_pass(Args&&... args) {
        auto pass = std::make_shared<T>(std::forward<Args>(args)...);
        add(pass, T::get_type_info_static());
        return pass;
    }
    // The same pass, registered as above; qx::Exception for an empty pointer.
    std::shared_ptr<PassBase> register_pass_instance(std::shared_ptr<PassBase> pass);
    // Appends a Validate pass.
    void push_validate_pass();

    // Runs the passes in order; true when any reported a change.
    bool run_passes(const std::shared_ptr<Model>& model);

    void set_per_pass_validation(bool new_state) { m_per_pass_validation = new_state; }
    bool get_per_pass_validation() const { return m_per_pass_validation; }
    const std::shared_ptr<PassConfig>& get_pass_config() const { return m_pass_config; }
    const std::vector<std::shared_ptr<PassBase>>& get_passes() const { return m_passes; }
    const std::string& get_name() const { return m_name; }

private:
    void add(const std::shared_ptr<PassBase>& pass, const DiscreteTypeInfo& type_info);

    std::shared_ptr<PassConfig> m_pass_config;
    std::string m_name;
    std::vector<std::shared_ptr<PassBase>> m_passes;
    bool m_per_pass_validation = true;
};

}  // namespace qx::pass
