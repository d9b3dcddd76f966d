// PassBase, ModelPass (with its Python trampoline) and Manager.
//
// A pass registered in a Manager is shared, never copied. The Manager keeps the Python object
// of each pass it is given alive as long as itself, so a pass written in Python and created in
// the call to register_pass still finds its run_on_model override when the manager runs it.

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/passes/passes.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/pass/manager.hpp"
#include "utils/utils.hpp"

namespace {

using qx::pass::ModelPass;
using qx::pass::PassBase;

// When Python code subclasses ModelPass, a core call of run_on_model is routed to the Python
// override. If there is none, PYBIND11_OVERRIDE_PURE fails with a pure-virtual error.
class PyModelPass : public ModelPass {
public:
    bool run_on_model(const std::shared_ptr<qx::Model>& model) override {
        PYBIND11_OVERRIDE_PURE(bool, qx::pass::ModelPass, run_on_model, model);
    }
};

}  // namespace

void regclass_graph_passes_PassBase(py::module_ m) {
    py::class_<PassBase, std::shared_ptr<PassBase>> pass_base(m, "PassBase");
    pass_base.doc() = "quorvix.passes.PassBase wraps qx::pass::PassBase";
    pass_base.def("set_name", &PassBase::set_name, py::arg("name"), "Set transformation name.");
    pass_base.def("get_name", &PassBase::get_name, "Get transformation name.");
    // The repr of every pass class here is built by Common::class_name_repr from the Python
    // object.
    pass_base.def("__repr__", &Common::class_name_repr);
}

void regclass_graph_passes_ModelPass(py::module_ m) {
    py::class_<ModelPass, std::shared_ptr<ModelPass>, PassBase, PyModelPass> model_pass(m, "ModelPass");
    model_pass.doc() = "quorvix.passes.ModelPass wraps qx::pass::ModelPass";
    model_pass.def(py::init<>());
    model_pass.def(
        "run_on_model",
        [](ModelPass& self, const py::object& model) {
            // The model is any object that model_from_py_object accepts. The bool that
            // run_on_model returns is discarded, so Python gets None.
            self.run_on_model(Common::utils::model_from_py_object(model));
        },
        py::arg("model"),
        R"(
                run_on_model must be defined in inherited class. This method is used to work with Model directly.

                :param model: model to be transformed.
                :type model: quorvix.Model
         )");
    model_pass.def("__repr__", &Common::class_name_repr);
}

void regclass_graph_passes_Manager(py::module_ m) {
    using qx::pass::Manager;
    // The unique_ptr holder makes the Python object the sole owner of its Manager.
    py::class_<Manager, std::unique_ptr<Manager>> manager(m, "Manager");
    manager.doc() = "quorvix.passes.Manager executes sequence of transformation on a given Model";
    manager.def(py::init<>());
    manager.def("set_per_pass_validation", &Manager::set_per_pass_validation, py::arg("new_state"),
                R"(
                Enables or disables Model validation after each pass execution.

                :param new_state: flag which enables or disables model validation.
                :type new_state: bool
                )");
    manager.def(
        "run_passes",
        [](Manager& self, const py::object& model) { self.run_passes(Common::utils::model_from_py_object(model)); },
        py::arg("model"),
        R"(
                Executes sequence of transformations on given Model.

                :param model: quorvix.Model to be transformed.
                :type model: quorvix.Model
                )");
    manager.def(
        "register_pass",
        [](Manager& self, const std::shared_ptr<PassBase>& transformation) {
            // None is refused before the call. The shared pass goes to the core, and what
            // register_pass_instance returns is passed back to Python.
            return self.register_pass_instance(transformation);
        },
        py::arg("transformation").none(false), py::keep_alive<1, 2>(),
        R"(
                Register pass instance for execution. Execution order matches the registration order.

                :param transformation: transformation instance.
                :type transformation: quorvix.passes.PassBase
                )");
    manager.def("__repr__", &Common::class_name_repr);
}
