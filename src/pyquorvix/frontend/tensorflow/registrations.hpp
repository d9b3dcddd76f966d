#pragma once
// The registration functions of pybridge_tf, in the order its body calls them.

#include <pybind11/pybind11.h>

namespace py = pybind11;

// _ConversionExtensionTensorflow, ConversionExtensionTensorflow.
void regclass_frontend_tensorflow_ConversionExtension(py::module_ m);
// OpExtensionTensorflow.
void regclass_frontend_tensorflow_OpExtension(py::module_ m);
// _FrontEndPyGraphIterator.
void regclass_frontend_tensorflow_GraphIterator(py::module_ m);
// _FrontEndDecoderBase.
void regclass_frontend_tensorflow_DecoderBase(py::module_ m);
