/*
 * Binds the per-node profiling record as a Python class held by shared_ptr, with a nested Status
 * enum and fields that can be read and written directly.
 */
#include "core/profiling_info.hpp"

#include <pybind11/chrono.h>

#include "core/common.hpp"
#include "quorvix/runtime/profiling_info.hpp"

void regclass_ProfilingInfo(py::module m) {
    py::class_<qx::ProfilingInfo, std::shared_ptr<qx::ProfilingInfo>> cls(
        m, "ProfilingInfo", "quorvix.ProfilingInfo contains performance metrics for single node.");
    cls.def("__repr__", [](const py::object& self) { return Common::class_name_repr(self); });
    // export_values also puts each status on the class itself, so ProfilingInfo.EXECUTED equals
    // ProfilingInfo.Status.EXECUTED.
    py::enum_<qx::ProfilingInfo::Status>(cls, "Status")
        .value("NOT_RUN", qx::ProfilingInfo::Status::NOT_RUN)
        .value("OPTIMIZED_OUT", qx::ProfilingInfo::Status::OPTIMIZED_OUT)
        .value("EXECUTED", qx::ProfilingInfo::Status::EXECUTED)
        .export_values();
    // Only a default constructor is bound; the fields are filled afterwards through the attributes
    // below.
    cls.def(py::init<>());
    // Times are timedelta objects (a float sets seconds); names are UTF-8 text.
    cls.def_readwrite("status", &qx::ProfilingInfo::status);
    cls.def_readwrite("real_time", &qx::ProfilingInfo::real_time);
    cls.def_readwrite("cpu_time", &qx::ProfilingInfo::cpu_time);
    cls.def_readwrite("node_name", &qx::ProfilingInfo::node_name);
    cls.def_readwrite("exec_type", &qx::ProfilingInfo::exec_type);
    cls.def_readwrite("node_type", &qx::ProfilingInfo::node_type);
}
