#include "core/experimental.hpp"

void regmodule_experimental(py::module) {}
