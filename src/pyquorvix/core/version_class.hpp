/*
 * Declares the function that registers the Version class.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void regclass_Version(py::module m);
