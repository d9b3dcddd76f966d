/*
 * Exposes the runtime's VariableState to Python as a class held by shared_ptr. It gives a repr,
 * reset, a read-only name and a state property. The property's getter and setter go through
 * get_state and set_state, so reading the state and replacing it both reach the same runtime
 * object.
 */
#include "core/variable_state.hpp"

#include "core/common.hpp"
#include "quorvix/runtime/variable_state.hpp"

// Registers the class on `m`; it must run before Python code can receive a VariableState.
void regclass_VariableState(py::module m) {
    py::class_<qx::VariableState, std::shared_ptr<qx::VariableState>> cls(m, "VariableState",
                                                                          "quorvix.VariableState class.");
    cls.def("__repr__", [](const py::object& self) { return Common::class_name_repr(self); });
    cls.def("reset", &qx::VariableState::reset, R"(
            Reset internal variable state for relevant infer request,
            to a value specified as default for according node.
        )");
    cls.def_property_readonly(
        "name", [](const qx::VariableState& self) { return self.get_name(); }, R"(
            Gets name of current variable state.

            :return: A string representing a state name.
            :rtype: str
        )");
    // The setter takes only a Tensor, so assigning any other object raises pybind's TypeError.
    cls.def_property(
        "state", [](const qx::VariableState& self) { return self.get_state(); },
        [](qx::VariableState& self, const qx::Tensor& state) { self.set_state(state); }, R"(
            Gets/sets variable state.
        )");
}
