/*
 * Declares the function that registers tensor_iterator in a Python module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void regclass_graph_op_TensorIterator(py::module m);
