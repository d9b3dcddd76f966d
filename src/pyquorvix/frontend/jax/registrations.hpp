#pragma once
// The registration function of pybridge_jax.

#include <pybind11/pybind11.h>

namespace py = pybind11;

// _FrontEndJaxDecoder.
void regclass_frontend_jax_JaxDecoder(py::module_ m);
