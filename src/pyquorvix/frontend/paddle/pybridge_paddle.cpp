// pybridge_paddle: the PaddlePaddle front end's Python extension classes. Imported after the core
// module, whose ConversionExtensionBase they derive from; the body runs once per interpreter and
// registers nothing else.

#include "frontend/paddle/registrations.hpp"
#include "utils/module_startup.hpp"

namespace {

void pybridge_paddle_body(py::module_ m) {
    regclass_frontend_paddle_ConversionExtension(m);
    regclass_frontend_paddle_OpExtension(m);
}

int exec_pybridge_paddle(PyObject* module) {
    return Common::utils::exec_module_once(module, &pybridge_paddle_body);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_pybridge_paddle() {
    return Common::utils::init_module<&exec_pybridge_paddle>("pybridge_paddle");
}
