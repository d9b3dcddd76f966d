#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// The `properties` submodule: one function per typed runtime property, the property enums and
// the small value classes property values are made of.
void regmodule_properties(py::module m);
