#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// The module functions get_batch and set_batch.
void regmodule_graph_batch(py::module m);
