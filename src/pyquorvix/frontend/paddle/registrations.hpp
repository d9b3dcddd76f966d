#pragma once
// The registration functions of pybridge_paddle, in the order its body calls them.

#include <pybind11/pybind11.h>

namespace py = pybind11;

// _ConversionExtensionPaddle, ConversionExtensionPaddle.
void regclass_frontend_paddle_ConversionExtension(py::module_ m);
// OpExtensionPaddle.
void regclass_frontend_paddle_OpExtension(py::module_ m);
