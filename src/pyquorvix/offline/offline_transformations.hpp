#pragma once
// The `_offline_transformations` submodule: one function per pipeline of qx::offline.

#include <pybind11/pybind11.h>

namespace py = pybind11;

void regmodule_offline_transformations(py::module_ m);
