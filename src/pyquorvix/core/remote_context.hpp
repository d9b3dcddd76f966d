#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void regclass_RemoteContext(py::module m);
void regclass_VAContext(py::module m);
