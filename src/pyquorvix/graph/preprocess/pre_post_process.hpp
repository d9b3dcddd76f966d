#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Fills the preprocess submodule: the enums, the step lists, the info classes, PrePostProcessor.
void regclass_graph_PrePostProcessor(py::module m);
