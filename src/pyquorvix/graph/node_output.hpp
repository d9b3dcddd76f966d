#pragma once

#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Output (NodeType qx::Node, prefix "") and ConstOutput (NodeType const qx::Node, prefix
// "Const"): the members they share are written once here, each class then adds its own.
template <class NodeType>
void regclass_graph_Output(py::module m, std::string typestring);
