#pragma once
// A device's inference requests.
//
// ISyncInferRequest: the device implements infer(), profiling and states; the base keeps one
// tensor per port (and batches of tensors per input), checks tensors as they are set, and
// allocates the default ones. Ports are found by identity, else by a shared tensor name, so
// ports of the source model reach the compiled model's ports.
//
// IAsyncInferRequest: wraps a sync request. start_async runs infer() on the task executor and
// the callback after it; a request runs one job at a time, and calls made while a job runs, or
// while another thread holds the request (hold()), throw "Infer Request is busy" instead of
// blocking. Every call holds the request for its own length, so a collision of threads never
// touches the tensors of a run. The destructor waits for a running job.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvix/core/node_output.hpp"
#include "quorvix/runtime/plugin/output_handover.hpp"
#include "quorvix/runtime/profiling_info.hpp"
#include "quorvix/runtime/request_hold.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx {

class ICompiledModel;
class ITaskExecutor;
class IVariableState;
class ThreadArena;

class ISyncInferRequest {
public:
    explicit ISyncInferRequest(const std::shared_ptr<const ICompiledModel>& compiled_model);
    virtual ~ISyncInferRequest();

    virtual void infer() = 0;
    virtual std::vector<ProfilingInfo> get_profiling_info() const = 0;
    virtual std::vector<std::shared_ptr<IVariableState>> query_state() const = 0;

    // An output's tensor given to the caller leaves memory given away before (see OutputHandover).
    virtual Tensor get_tensor(const Output<const Node>& port);
    virtual void set_tensor(const Output<const Node>& port, const Tensor& tensor);
    // Batched inputs: tensors for the items of an input's batch dimension; infer() joins them.
    virtual std::vector<Tensor> get_tensors(const Output<const Node>& port) const;
    virtual void set_tensors(const Output<const Node>& port, const std::vector<Tensor>& tensors);

    const std::vector<Output<const Node>>& get_inputs() const;
    const std::vector<Output<const Node>>& get_outputs() const;
    const std::shared_ptr<const ICompiledModel>& get_compiled_model() const { return m_compiled_model; }
    // The threads infer() runs its loops on, if the device keeps them (living as long as the
    // compiled model): work of the caller's between runs (copies of inputs and results) finds
    // them awake there.
    virtual const ThreadArena* run_threads() const { return nullptr; }

    // The results of output `port` given to the caller without a copy, or an empty tensor when
    // the caller must copy them (see OutputHandover).
    Tensor hand_over_output(const Output<const Node>& port);
    // Before each run: outputs given away whose memory the caller still holds move to spare memory.
    void renew_handed_over_outputs();

    // Cooperative cancellation: infer() checks it between nodes and throws qx::Cancelled.
    void cancel() { m_cancelled = true; }
    bool is_cancelled() const { return m_cancelled; }
    void clear_cancelled() { m_cancelled = false; }

protected:
    struct FoundPort {
        size_t index = 0;
        bool is_input = false;
    };
    // The port's place among the inputs or outputs; qx::Exception when the model has no such port.
    FoundPort find_port(const Output<const Node>& port) const;
    // The input tensor for infer(): joins a batch set by set_tensors into one tensor.
    Tensor input_for_infer(size_t index);
    // The tensor that output `index` is written into (empty while its element type is unknown).
    const Tensor& output_tensor(size_t index) const { return m_output_tensors[index]; }
    // The flag infer() hands to code that checks for cancellation between steps.
    const std::atomic<bool>* cancel_flag() const { return &m_cancelled; }

private:
    std::shared_ptr<const ICompiledModel> m_compiled_model;
    std::vector<Tensor> m_input_tensors;
    std::vector<Tensor> m_output_tensors;
    std::vector<std::vector<Tensor>> m_batched_inputs;
    OutputHandover m_handover;
    std::atomic<bool> m_cancelled{false};
};

class IAsyncInferRequest : public std::enable_shared_from_this<IAsyncInferRequest> {
public:
    IAsyncInferRequest(std::shared_ptr<ISyncInferRequest> request,
                       std::shared_ptr<ITaskExecutor> task_executor,
                       std::shared_ptr<ITaskExecutor> callback_executor = {});
    virtual ~IAsyncInferRequest();

    virtual void infer();
    virtual void start_async();
    virtual void wait();
    virtual bool wait_for(std::chrono::milliseconds timeout);
    virtual void cancel();
    virtual void set_callback(std::function<void(std::exception_ptr)> callback);
    // Waits for a running job and ignores its failure; returns at once when called from the
    // job's own callback. The last handle of a request calls it before letting go.
    void wait_quietly() noexcept;
    // Holds the request for the calling thread (see RequestHold); throws "Infer Request is busy"
    // while a job runs or another thread holds it. Inside the job's own callback it holds nothing.
    RequestHold hold() const;
    // For process exit: cancels every running asynchronous job, refuses to run new ones, and
    // waits until every job (its callback included) has ended.
    static void finish_all_jobs() noexcept;

    Tensor get_tensor(const Output<const Node>& port);
    void set_tensor(const Output<const Node>& port, const Tensor& tensor);
    Tensor hand_over_output(const Output<const Node>& port);
    std::vector<Tensor> get_tensors(const Output<const Node>& port) const;
    void set_tensors(const Output<const Node>& port, const std::vector<Tensor>& tensors);
    std::vector<ProfilingInfo> get_profiling_info() const;
    std::vector<std::shared_ptr<IVariableState>> query_state() const;

    const std::vector<Output<const Node>>& get_inputs() const;
    const std::vector<Output<const Node>>& get_outputs() const;
    const std::shared_ptr<const ICompiledModel>& get_compiled_model() const;
    const ThreadArena* run_threads() const;

private:
    friend class RequestHold;
    // Whether the calling thread must be refused (m_mutex held).
    bool busy_for_caller() const;
    // Whether the calling thread holds the request already (and no job runs).
    bool held_by_caller() const;
    void release_hold() const noexcept;

    // Marks the request busy for a new job; throws when it already is.
    void begin_job();
    // The sync request's run, its outputs given away before moved off the caller's memory.
    void run_request();
    void run_job();
    // Calls the callback, then marks the job done with its outcome.
    void complete_job(std::exception_ptr failure);
    void spin_until_idle() const;

    std::shared_ptr<ISyncInferRequest> m_request;
    std::shared_ptr<ITaskExecutor> m_task_executor;
    std::shared_ptr<ITaskExecutor> m_callback_executor;
    mutable std::mutex m_mutex;
    std::condition_variable m_done;
    std::atomic<bool> m_busy{false};  // a job runs; written with m_mutex held, read by spinning waiters
    // Taken under m_mutex by a thread's first hold; nested holds and releases count without it.
    mutable std::atomic<std::thread::id> m_holder{};
    mutable std::atomic<size_t> m_holds{0};
    std::exception_ptr m_failure;
    std::function<void(std::exception_ptr)> m_callback;
};

}  // namespace qx
