// Asynchronous inference over a device's synchronous request.
//
// One job at a time: begin_job marks the request busy (or throws), the job runs infer() on the
// task executor, then the callback, then marks the request idle and wakes the waiters. The
// callback runs with no lock held (it may take the Python GIL), and inside it the request can
// be read (its tensors, states, profiling) as if it were idle.
//
// Every call holds the request for its length (hold()): the check and the work are one step,
// so a thread that collides with another gets "Infer Request is busy" and never reaches the
// tensors in use. A forced unwind (a thread ended by the system, e.g. by the interpreter at exit)
// is never swallowed.
#include <cxxabi.h>

#include <unordered_set>

#include "quorvix/base/except.hpp"
#include "quorvix/base/spin_wait.hpp"
#include "quorvix/runtime/plugin/executor.hpp"
#include "quorvix/runtime/plugin/icompiled_model.hpp"
#include "quorvix/runtime/plugin/iinfer_request.hpp"

namespace qx {
namespace {
// The request whose callback this thread is running, if any.
thread_local const IAsyncInferRequest* t_completing = nullptr;

// The running asynchronous jobs of the process, for finish_all_jobs.
struct RunningJobs {
    std::mutex mutex;
    std::condition_variable done;
    std::unordered_set<ISyncInferRequest*> requests;
    bool closing = false;
};

RunningJobs& running_jobs() {
    static auto* jobs = new RunningJobs;  // never destroyed: jobs may end during static destruction
    return *jobs;
}

// Enters a job into the running set; false once the process is closing.
bool enter_job(ISyncInferRequest* request) {
    auto& jobs = running_jobs();
    std::lock_guard<std::mutex> lock(jobs.mutex);
    jobs.requests.insert(request);
    return !jobs.closing;
}

void leave_job(ISyncInferRequest* request) {
    auto& jobs = running_jobs();
    std::lock_guard<std::mutex> lock(jobs.mutex);
    jobs.requests.erase(request);
    jobs.done.notify_all();
}
}  // namespace

RequestHold::~RequestHold() {
    if (m_request)
        m_request->release_hold();
}

IAsyncInferRequest::IAsyncInferRequest(std::shared_ptr<ISyncInferRequest> request,
                                       std::shared_ptr<ITaskExecutor> task_executor,
                                       std::shared_ptr<ITaskExecutor> callback_executor)
    : m_request(std::move(request)),
      m_task_executor(std::move(task_executor)),
      m_callback_executor(std::move(callback_executor)) {
    QX_ASSERT(m_request, "An asynchronous request needs a synchronous one");
    QX_ASSERT(m_task_executor, "An asynchronous request needs a task executor");
}

IAsyncInferRequest::~IAsyncInferRequest() {
    wait_quietly();
}

bool IAsyncInferRequest::busy_for_caller() const {
    if (t_completing == this)
        return false;
    return m_busy || (m_holds.load(std::memory_order_acquire) > 0 &&
                      m_holder.load(std::memory_order_relaxed) != std::this_thread::get_id());
}

// A hold nested in one this thread has already needs no lock: while that one lives, no other
// thread changes the holder, and the count is read first so that a holder read after it is the
// one that counted.
bool IAsyncInferRequest::held_by_caller() const {
    return m_holds.load(std::memory_order_acquire) > 0 &&
           m_holder.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
           !m_busy.load(std::memory_order_acquire);
}

RequestHold IAsyncInferRequest::hold() const {
    if (t_completing != this && held_by_caller()) {
        m_holds.fetch_add(1, std::memory_order_relaxed);
        return RequestHold(this);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (t_completing == this)
        return RequestHold();  // the running job keeps every other thread out
    if (busy_for_caller())
        QX_THROW("Infer Request is busy");
    m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_holds.fetch_add(1, std::memory_order_release);
    return RequestHold(this);
}

void IAsyncInferRequest::release_hold() const noexcept {
    m_holds.fetch_sub(1, std::memory_order_release);
}

void IAsyncInferRequest::finish_all_jobs() noexcept {
    auto& jobs = running_jobs();
    std::unique_lock<std::mutex> lock(jobs.mutex);
    jobs.closing = true;
    for (auto* request : jobs.requests)
        request->cancel();
    jobs.done.wait(lock, [&] { return jobs.requests.empty(); });
}

void IAsyncInferRequest::begin_job() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A job is never started from inside the callback of the one still running.
        if (m_busy || busy_for_caller())
            QX_THROW("Infer Request is busy");
        m_busy = true;
        m_failure = nullptr;
    }
    // A cancel that came while idle is for no run.
    m_request->clear_cancelled();
}

void IAsyncInferRequest::infer() {
    begin_job();
    std::exception_ptr failure;
    try {
        run_request();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy = false;
        m_done.notify_all();
    }
    if (failure)
        std::rethrow_exception(failure);
}

void IAsyncInferRequest::start_async() {
    begin_job();
    // The job keeps the request alive until it ends; a request not owned by a shared pointer
    // relies on its destructor waiting instead.
    std::shared_ptr<IAsyncInferRequest> self = weak_from_this().lock();
    if (!enter_job(m_request.get()))
        m_request->cancel();  // the process is closing: the job ends at once
    try {
        m_task_executor->run([this, self] { run_job(); });
    } catch (...) {
        leave_job(m_request.get());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy = false;
        m_done.notify_all();
        throw;
    }
}

void IAsyncInferRequest::run_request() {
    m_request->renew_handed_over_outputs();
    m_request->infer();
}

void IAsyncInferRequest::run_job() {
    std::exception_ptr failure;
    try {
        if (m_request->is_cancelled())
            QX_CANCELLED("Infer Request was canceled");
        run_request();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (m_callback_executor) {
        std::shared_ptr<IAsyncInferRequest> self = weak_from_this().lock();
        try {
            m_callback_executor->run([this, self, failure] { complete_job(failure); });
            return;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // The callback executor is gone: complete here.
        }
    }
    complete_job(failure);
}

void IAsyncInferRequest::complete_job(std::exception_ptr failure) {
    std::function<void(std::exception_ptr)> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        callback = m_callback;
    }
    if (callback) {
        // What the callback throws (a failure it passes on, or one of its own) is what wait
        // reports; it never reaches the executor's thread.
        const IAsyncInferRequest* outer = t_completing;
        t_completing = this;
        try {
            callback(failure);
        } catch (abi::__forced_unwind&) {
            t_completing = outer;
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        t_completing = outer;
    }
    // Out of the running set while the request surely lives: once idle, it may go at once.
    leave_job(m_request.get());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failure = failure;
    m_busy = false;
    m_done.notify_all();
}

void IAsyncInferRequest::wait() {
    if (t_completing == this)
        return;  // inside its own callback: the run is over
    spin_until_idle();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return !m_busy; });
    if (m_failure)
        std::rethrow_exception(m_failure);
}

// A small model's run, or the last steps of a completion, end within microseconds: catching
// that awake spares both sides the sleep and the wake-up.
void IAsyncInferRequest::spin_until_idle() const {
    spin_until([this] { return !m_busy.load(std::memory_order_acquire); });
}

bool IAsyncInferRequest::wait_for(std::chrono::milliseconds timeout) {
    if (t_completing == this)
        return true;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_done.wait_for(lock, timeout, [this] { return !m_busy; }))
        return false;
    if (m_failure)
        std::rethrow_exception(m_failure);
    return true;
}

void IAsyncInferRequest::wait_quietly() noexcept {
    if (t_completing == this)
        return;
    spin_until_idle();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return !m_busy; });
}

void IAsyncInferRequest::cancel() {
    m_request->cancel();
}

void IAsyncInferRequest::set_callback(std::function<void(std::exception_ptr)> callback) {
    std::function<void(std::exception_ptr)> previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (busy_for_caller())
            QX_THROW("Infer Request is busy");
        previous = std::move(m_callback);
        m_callback = std::move(callback);
    }
    // The replaced callback (it may hold a Python object) is let go without the lock.
}

Tensor IAsyncInferRequest::get_tensor(const Output<const Node>& port) {
    const RequestHold held = hold();
    return m_request->get_tensor(port);
}

void IAsyncInferRequest::set_tensor(const Output<const Node>& port, const Tensor& tensor) {
    const RequestHold held = hold();
    m_request->set_tensor(port, tensor);
}

Tensor IAsyncInferRequest::hand_over_output(const Output<const Node>& port) {
    const RequestHold held = hold();
    return m_request->hand_over_output(port);
}

std::vector<Tensor> IAsyncInferRequest::get_tensors(const Output<const Node>& port) const {
    const RequestHold held = hold();
    return m_request->get_tensors(port);
}

void IAsyncInferRequest::set_tensors(const Output<const Node>& port, const std::vector<Tensor>& tensors) {
    const RequestHold held = hold();
    m_request->set_tensors(port, tensors);
}

std::vector<ProfilingInfo> IAsyncInferRequest::get_profiling_info() const {
    const RequestHold held = hold();
    return m_request->get_profiling_info();
}

std::vector<std::shared_ptr<IVariableState>> IAsyncInferRequest::query_state() const {
    const RequestHold held = hold();
    return m_request->query_state();
}

const std::vector<Output<const Node>>& IAsyncInferRequest::get_inputs() const {
    return m_request->get_inputs();
}

const std::vector<Output<const Node>>& IAsyncInferRequest::get_outputs() const {
    return m_request->get_outputs();
}

const std::shared_ptr<const ICompiledModel>& IAsyncInferRequest::get_compiled_model() const {
    return m_request->get_compiled_model();
}

const ThreadArena* IAsyncInferRequest::run_threads() const {
    return m_request->run_threads();
}

}  // namespace qx
