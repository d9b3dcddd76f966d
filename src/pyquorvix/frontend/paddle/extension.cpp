// The PaddlePaddle front end's extension classes: ConversionExtensionPaddle over a Python
// converter that returns a mapping from output name to a list of outputs, and OpExtensionPaddle,
// which connects inputs and names outputs by the port names it is given.
#include "frontend/paddle/registrations.hpp"
#include "quorvix/frontend/extension/op.hpp"
#include "utils/extension_classes.hpp"

namespace {
using Kind = qx::frontend::paddle::ConversionExtension;
}

void regclass_frontend_paddle_ConversionExtension(py::module_ m) {
    Common::utils::register_conversion_extension<Kind, qx::frontend::NamedOutputs>(m, "_ConversionExtensionPaddle",
                                                                                   "ConversionExtensionPaddle");
}

void regclass_frontend_paddle_OpExtension(py::module_ m) {
    using OpExtension = qx::frontend::OpExtensionBase<Kind>;
    py::class_<OpExtension, std::shared_ptr<OpExtension>, Kind> cls(m, "OpExtensionPaddle", py::dynamic_attr());
    Common::utils::def_named_op_extension_forms<OpExtension>(cls);
}
