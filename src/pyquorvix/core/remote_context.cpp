#include "core/remote_context.hpp"

void regclass_RemoteContext(py::module) {}

void regclass_VAContext(py::module) {}
