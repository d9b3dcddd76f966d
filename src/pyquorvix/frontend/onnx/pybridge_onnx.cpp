// pybridge_onnx: the ONNX front end's Python extension classes. Imported after the core module,
// whose ConversionExtensionBase they derive from; the body runs once per interpreter and
// registers nothing else.

#include "frontend/onnx/registrations.hpp"
#include "utils/module_startup.hpp"

namespace {

void pybridge_onnx_body(py::module_ m) {
    regclass_frontend_onnx_ConversionExtension(m);
    regclass_frontend_onnx_OpExtension(m);
}

int exec_pybridge_onnx(PyObject* module) {
    return Common::utils::exec_module_once(module, &pybridge_onnx_body);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_pybridge_onnx() {
    return Common::utils::init_module<&exec_pybridge_onnx>("pybridge_onnx");
}
