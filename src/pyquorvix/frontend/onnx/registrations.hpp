#pragma once
// The registration functions of pybridge_onnx, in the order its body calls them.

#include <pybind11/pybind11.h>

namespace py = pybind11;

// _ConversionExtensionONNX, ConversionExtensionONNX.
void regclass_frontend_onnx_ConversionExtension(py::module_ m);
// OpExtensionONNX.
void regclass_frontend_onnx_OpExtension(py::module_ m);
