#pragma once
// Registration of the front-end classes and failures of the core module, in the module's order:
// Place, InputModel, the five failures, FrontEnd, FrontEndManager, NodeContext, _IDecoder,
// TelemetryExtension, DecoderTransformationExtension, ConversionExtensionBase, ConversionExtension
// (with _ConversionExtension), ProgressReporterExtension, and the submodule frontend with its
// OpExtension.

#include <initializer_list>
#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

void regclass_frontend_Place(py::module m);
void regclass_frontend_InputModel(py::module m);
void regclass_frontend_InitializationFailure(py::module m);
void regclass_frontend_GeneralFailure(py::module m);
void regclass_frontend_OpConversionFailure(py::module m);
void regclass_frontend_OpValidationFailure(py::module m);
void regclass_frontend_NotImplementedFailure(py::module m);
void regclass_frontend_FrontEnd(py::module m);
void regclass_frontend_FrontEndManager(py::module m);
void regclass_frontend_NodeContext(py::module m);
void regclass_frontend_IDecoder(py::module m);
void regclass_frontend_TelemetryExtension(py::module m);
void regclass_frontend_DecoderTransformationExtension(py::module m);
void regclass_frontend_ConversionExtensionBase(py::module m);
void regclass_frontend_ConversionExtension(py::module m);
void regclass_frontend_ProgressReporterExtension(py::module m);
void regclass_frontend_OpExtension(py::module m);

namespace Common::docs {
// A method doc string: a line break, then each line indented by `indent` blanks (empty lines
// stay empty), then a line break.
std::string lines(std::initializer_list<const char*> text, int indent = 16);
}  // namespace Common::docs
