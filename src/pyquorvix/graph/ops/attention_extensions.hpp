/*
 * Declares the registration functions for the two attention bindings.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void regclass_graph_op_PagedAttentionExtension(py::module m);
void regclass_graph_op_GroupQueryAttentionExtension(py::module m);
