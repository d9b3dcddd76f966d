#include "core/infer_request.hpp"

void regclass_InferRequest(py::module) {}
