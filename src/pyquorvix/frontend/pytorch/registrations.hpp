#pragma once
// The registration functions of pybridge_torch, in the order its body calls them.

#include <pybind11/pybind11.h>

namespace py = pybind11;

// _FrontEndPytorchDecoder and the submodule _Type with the six type tags.
void regclass_frontend_pytorch_TorchDecoder(py::module_ m);
// _ConversionExtensionPytorch, ConversionExtensionPytorch.
void regclass_frontend_pytorch_ConversionExtension(py::module_ m);
// OpExtensionPytorch.
void regclass_frontend_pytorch_OpExtension(py::module_ m);
