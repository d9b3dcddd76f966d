#include "core/core.hpp"

void regclass_Core(py::module) {}
