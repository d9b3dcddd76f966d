#pragma once
// One node's performance record, as an inference request reports it when PERF_COUNT is on.

#include <chrono>
#include <string>

namespace qx {

struct ProfilingInfo {
    enum class Status {
        NOT_RUN,        // the node did not run in the last inference
        OPTIMIZED_OUT,  // compilation removed the node (folded or fused)
        EXECUTED,       // the node ran
    };

    Status status = Status::NOT_RUN;
    std::chrono::microseconds real_time{0};  // wall-clock time of the node
    std::chrono::microseconds cpu_time{0};   // processor time of the node
    std::string node_name;
    std::string exec_type;  // the kernel that ran it
    std::string node_type;  // the operation type
};

}  // namespace qx
