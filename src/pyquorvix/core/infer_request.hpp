#pragma once
// InferRequestWrapper: the native object behind a Python InferRequest. One core request with the
// ports of the compiled model that made it, the userdata handed to the Python callback and the
// time points of the last run. Copies drive the same core request and share the userdata and
// the time points.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

#include "quorvix/base/parallel.hpp"
#include "quorvix/core/node_output.hpp"
#include "quorvix/runtime/infer_request.hpp"

namespace py = pybind11;

class InferRequestWrapper {
public:
    using Clock = std::chrono::steady_clock;
    // A time point shared with completion callbacks, which store it on the core's threads.
    using TimePoint = std::atomic<Clock::rep>;
    using Ports = std::vector<qx::Output<const qx::Node>>;

    // With `set_default_callback`, the request records its end time when it completes.
    InferRequestWrapper(qx::InferRequest&& request,
                        const Ports& inputs,
                        const Ports& outputs,
                        bool set_default_callback = true,
                        py::object&& userdata = py::none());

    // Installs a completion callback that calls `callback` (with the GIL) with the userdata held
    // at that moment, only for a run that succeeded; `userdata` replaces the held object.
    void set_user_callback(py::function callback, py::object userdata);
    // Replaces the object seen by every copy's callback.
    void set_userdata(py::object userdata);
    py::object get_userdata() const;

    // Milliseconds from the start of the last run to its end; 0 before any run.
    double get_latency() const;
    static void record(TimePoint& point);

    qx::InferRequest request;
    Ports inputs;
    Ports outputs;
    bool user_callback_set = false;
    std::shared_ptr<py::object> userdata;
    std::shared_ptr<TimePoint> start_time;
    std::shared_ptr<TimePoint> end_time;
    // The ConstOutput objects of `outputs`, the keys of every result dict; made on the first run.
    std::shared_ptr<py::object> output_keys;
    // The tensors made for arrays copied into this request's inputs, reused by later runs.
    std::shared_ptr<std::vector<qx::Tensor>> input_copies = std::make_shared<std::vector<qx::Tensor>>();
    // The threads its runs take (else an arena of as many, shared with other requests): its inputs
    // and results are copied on them.
    std::shared_ptr<const qx::ThreadArena> copy_threads;
};

namespace Common {

// A shared wrapper for Python. Its destruction releases the GIL when the destroying thread holds
// it: the core request waits there for a running job, whose callback may need the GIL.
std::shared_ptr<InferRequestWrapper> share_infer_request(InferRequestWrapper&& wrapper);

// Raises a failed run's error again as the core's error "Caught exception: <its text>".
void rethrow_request_failure(const std::exception_ptr& failure);

}  // namespace Common

void regclass_InferRequest(py::module m);
