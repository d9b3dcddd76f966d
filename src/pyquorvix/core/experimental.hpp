/*
 * Declares regmodule_experimental, which registers the experimental submodule on a module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void regmodule_experimental(py::module m);
