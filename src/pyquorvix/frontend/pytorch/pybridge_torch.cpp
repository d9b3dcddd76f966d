// pybridge_torch: the PyTorch front end's Python classes. Imported after the core module, whose
// classes (_IDecoder, ConversionExtensionBase) these derive from; the body runs once per
// interpreter and registers nothing else.

#include "frontend/pytorch/registrations.hpp"
#include "utils/module_startup.hpp"

namespace {

void pybridge_torch_body(py::module_ m) {
    regclass_frontend_pytorch_TorchDecoder(m);
    regclass_frontend_pytorch_ConversionExtension(m);
    regclass_frontend_pytorch_OpExtension(m);
}

int exec_pybridge_torch(PyObject* module) {
    return Common::utils::exec_module_once(module, &pybridge_torch_body);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_pybridge_torch() {
    return Common::utils::init_module<&exec_pybridge_torch>("pybridge_torch");
}
