/*
 * Declares the function that adds the layout_helpers submodule.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void regmodule_graph_layout_helpers(py::module m);
