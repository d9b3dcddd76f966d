#pragma once

#include <pybind11/pybind11.h>

#include "core/remote_context_wrapper.hpp"

namespace py = pybind11;

// A GPU context shared with a video-acceleration display.
class VAContextWrapper : public RemoteContextWrapper {
public:
    using RemoteContextWrapper::RemoteContextWrapper;
};

void regclass_RemoteContext(py::module m);
void regclass_VAContext(py::module m);
