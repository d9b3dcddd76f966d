/*
 * Defines a regclass_Version that registers nothing on the module.
 */
#include "core/version.hpp"

void regclass_Version(py::module) {}
