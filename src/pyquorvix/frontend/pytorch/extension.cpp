// The PyTorch front end's extension classes: ConversionExtensionPytorch over a Python converter
// that returns a list of outputs, and OpExtensionPytorch, whose attribute-name map gives the input
// index of the constant each attribute is read from.
#include "frontend/pytorch/registrations.hpp"
#include "quorvix/frontend/extension/op.hpp"
#include "utils/extension_classes.hpp"

namespace {
using Kind = qx::frontend::pytorch::ConversionExtension;
}

void regclass_frontend_pytorch_ConversionExtension(py::module_ m) {
    Common::utils::register_conversion_extension<Kind, qx::OutputVector>(m, "_ConversionExtensionPytorch",
                                                                         "ConversionExtensionPytorch");
}

void regclass_frontend_pytorch_OpExtension(py::module_ m) {
    using OpExtension = qx::frontend::OpExtensionBase<Kind>;
    py::class_<OpExtension, std::shared_ptr<OpExtension>, Kind> cls(m, "OpExtensionPytorch", py::dynamic_attr());
    Common::utils::def_op_extension_forms<OpExtension, std::map<std::string, size_t>>(cls);
}
