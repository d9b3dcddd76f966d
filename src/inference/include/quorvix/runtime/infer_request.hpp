#pragma once
// qx::InferRequest: one inference request of a compiled model. A handle: copies share the
// request. Tensors are reached by port, by tensor name or by index; `infer` runs synchronously
// on the calling thread, `start_async` on the device's executor threads.
//
// A request runs one inference at a time: while an asynchronous run is in progress, every call
// except wait, wait_for, cancel and the destructor throws qx::Exception ("Infer Request is
// busy"), and so does every call from another thread while one thread holds the request
// (hold). The destructor waits for a running job. Completion callbacks run on the device's
// thread, without any lock of the request held.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/core/node_output.hpp"
#include "quorvix/runtime/profiling_info.hpp"
#include "quorvix/runtime/request_hold.hpp"
#include "quorvix/base/tensor.hpp"
#include "quorvix/runtime/variable_state.hpp"

namespace qx {

class CompiledModel;
class IAsyncInferRequest;
class ThreadArena;

class InferRequest {
public:
    InferRequest() = default;
    InferRequest(std::shared_ptr<IAsyncInferRequest> impl, std::shared_ptr<void> so = {});
    ~InferRequest();
    InferRequest(const InferRequest&) = default;
    // Assigning over the last handle of a running request waits for its job, as the destructor does.
    InferRequest& operator=(const InferRequest& other);
    InferRequest(InferRequest&&) = default;
    InferRequest& operator=(InferRequest&& other);

    // Tensors. The set forms check the element type and shape against the port (a dynamic
    // port takes any fitting shape); output tensors given by the caller receive the results.
    void set_tensor(const std::string& tensor_name, const Tensor& tensor);
    void set_tensor(const Output<const Node>& port, const Tensor& tensor);
    void set_tensor(const Output<Node>& port, const Tensor& tensor);
    // A batch of tensors for one input: one tensor per item of the batch dimension.
    void set_tensors(const std::string& tensor_name, const std::vector<Tensor>& tensors);
    void set_tensors(const Output<const Node>& port, const std::vector<Tensor>& tensors);
    void set_input_tensor(size_t idx, const Tensor& tensor);
    void set_input_tensor(const Tensor& tensor);  // the single input
    void set_input_tensors(const std::vector<Tensor>& tensors);
    void set_input_tensors(size_t idx, const std::vector<Tensor>& tensors);
    void set_output_tensor(size_t idx, const Tensor& tensor);
    void set_output_tensor(const Tensor& tensor);  // the single output

    Tensor get_tensor(const std::string& tensor_name);
    Tensor get_tensor(const Output<const Node>& port);
    Tensor get_tensor(const Output<Node>& port);
    Tensor get_input_tensor(size_t idx);
    Tensor get_input_tensor();
    Tensor get_output_tensor(size_t idx);
    Tensor get_output_tensor();
    // The last run's results of output `port` given to the caller without a copy: a tensor over
    // memory the request will not write again while the tensor (or anything made from it) lives.
    // Empty when the request cannot give them away (something else reaches the output's memory,
    // strings or packed elements, no spare memory free); the caller then copies them.
    Tensor hand_over_output(const Output<const Node>& port);

    // Keeps other threads out (they get "Infer Request is busy") until the hold goes, so that
    // setting the inputs, the run and reading the outputs are one step for this thread.
    [[nodiscard]] RequestHold hold() const;

    // Runs the model on the tensors set; the outputs hold the results when it returns.
    void infer();
    void start_async();
    // Waits for the running job (if any); rethrows its failure.
    void wait();
    // Whether the job finished within `timeout`; rethrows its failure.
    bool wait_for(std::chrono::milliseconds timeout);
    // Asks the running job to stop between nodes; its wait then throws qx::Cancelled.
    void cancel();
    // Called on the device's thread after every asynchronous run, with the run's failure or
    // null. Replaces the callback set before.
    void set_callback(std::function<void(std::exception_ptr)> callback);

    std::vector<ProfilingInfo> get_profiling_info() const;
    std::vector<VariableState> query_state();
    void reset_state();
    CompiledModel get_compiled_model();
    // The threads the runs' loops take, when the device keeps them for the request (else null).
    const ThreadArena* run_threads() const;

    bool operator==(const InferRequest& other) const noexcept { return m_impl == other.m_impl; }
    explicit operator bool() const noexcept { return static_cast<bool>(m_impl); }

private:
    // Lets go of the request; the last handle waits for a running job first.
    void release() noexcept;

    std::shared_ptr<IAsyncInferRequest> m_impl;
    std::shared_ptr<void> m_so;
};

}  // namespace qx
