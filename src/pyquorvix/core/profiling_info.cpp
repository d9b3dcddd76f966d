#include "core/profiling_info.hpp"

void regclass_ProfilingInfo(py::module) {}
