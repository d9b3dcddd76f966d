// The TensorFlow front end's extension classes: ConversionExtensionTensorflow over a Python
// converter that returns a list of outputs (it receives the TensorFlow node context as a
// NodeContext), and OpExtensionTensorflow.
#include "frontend/tensorflow/registrations.hpp"
#include "quorvix/frontend/extension/op.hpp"
#include "quorvix/frontend/tensorflow/node_context.hpp"
#include "utils/extension_classes.hpp"

namespace {
using Kind = qx::frontend::tensorflow::ConversionExtension;
}

void regclass_frontend_tensorflow_ConversionExtension(py::module_ m) {
    Common::utils::register_conversion_extension<Kind, qx::OutputVector>(m, "_ConversionExtensionTensorflow",
                                                                         "ConversionExtensionTensorflow");
}

void regclass_frontend_tensorflow_OpExtension(py::module_ m) {
    using OpExtension = qx::frontend::OpExtensionBase<Kind>;
    py::class_<OpExtension, std::shared_ptr<OpExtension>, Kind> cls(m, "OpExtensionTensorflow", py::dynamic_attr());
    Common::utils::def_op_extension_forms<OpExtension, std::map<std::string, std::string>>(cls);
}
