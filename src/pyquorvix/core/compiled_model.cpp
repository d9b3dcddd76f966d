#include "core/compiled_model.hpp"

void regclass_CompiledModel(py::module) {}
