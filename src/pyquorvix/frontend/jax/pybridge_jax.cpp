// pybridge_jax: the JAX front end's decoder base class. Imported after the core module, whose
// _IDecoder it derives from; the body runs once per interpreter and registers nothing else.

#include "frontend/jax/registrations.hpp"
#include "utils/module_startup.hpp"

namespace {

void pybridge_jax_body(py::module_ m) {
    regclass_frontend_jax_JaxDecoder(m);
}

int exec_pybridge_jax(PyObject* module) {
    return Common::utils::exec_module_once(module, &pybridge_jax_body);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_pybridge_jax() {
    return Common::utils::init_module<&exec_pybridge_jax>("pybridge_jax");
}
