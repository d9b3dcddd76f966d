/*
 * Defines regclass_Extension with an empty body, so a call registers nothing on the module.
 */
#include "core/extension.hpp"

void regclass_Extension(py::module) {}
