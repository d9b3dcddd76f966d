#include "core/variable_state.hpp"

void regclass_VariableState(py::module) {}
