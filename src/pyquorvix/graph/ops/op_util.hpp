#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// The op.util submodule: operation base classes shared by operation families.
void regmodule_graph_op_util(py::module m_op);
