// pybridge_tf: the TensorFlow front end's Python classes. Imported after the core module, whose
// classes (_IDecoder, ConversionExtensionBase) these derive from; the body runs once per
// interpreter and registers nothing else.

#include "frontend/tensorflow/registrations.hpp"
#include "utils/module_startup.hpp"

namespace {

void pybridge_tf_body(py::module_ m) {
    regclass_frontend_tensorflow_ConversionExtension(m);
    regclass_frontend_tensorflow_OpExtension(m);
    regclass_frontend_tensorflow_GraphIterator(m);
    regclass_frontend_tensorflow_DecoderBase(m);
}

int exec_pybridge_tf(PyObject* module) {
    return Common::utils::exec_module_once(module, &pybridge_tf_body);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_pybridge_tf() {
    return Common::utils::init_module<&exec_pybridge_tf>("pybridge_tf");
}
