#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void regclass_RemoteTensor(py::module m);
void regclass_VASurfaceTensor(py::module m);
