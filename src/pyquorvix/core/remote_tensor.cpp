#include "core/remote_tensor.hpp"

void regclass_RemoteTensor(py::module) {}

void regclass_VASurfaceTensor(py::module) {}
