#include "core/async_infer_queue.hpp"

void regclass_AsyncInferQueue(py::module) {}
