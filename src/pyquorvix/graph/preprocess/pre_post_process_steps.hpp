/*
 * Registration functions for the preprocessing enums and the two step-list Python classes.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void regenum_graph_ColorFormat(py::module m);
void regenum_graph_ResizeAlgorithm(py::module m);
void regclass_graph_PreProcessSteps(py::module m);
void regclass_graph_PostProcessSteps(py::module m);
