// AsyncInferQueue: a fixed pool of inference requests of one compiled model, with an idle list
// that completion callbacks refill, per-request userdata and an optional Python callback.
//
// Threads and locks. The pool's mutex may be taken while the GIL is held, never the GIL while
// the mutex is held. Every wait (for an idle request, for a request's run) happens with the GIL
// released, so the Python callback can run on the runtime's threads meanwhile.
//
// Errors. A Python error raised by the callback is stored, and every later flow-control call
// (is_ready, get_idle_request_id, start_async, wait_all) raises the oldest one. A failed run is
// reported once, by the first call that waits for that request.

#include "core/async_infer_queue.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/common.hpp"
#include "core/inference_io.hpp"
#include "core/infer_request.hpp"
#include "core/plain_calls.hpp"
#include "core/python_error.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/spin_wait.hpp"
#include "quorvix/runtime/compiled_model.hpp"
#include "utils/utils.hpp"

namespace {

class AsyncInferQueue;
// The queue whose Python callback this thread is running, if any: flow control from inside the
// callback must not wait on the pool, whose next completion may need this very thread.
thread_local const AsyncInferQueue* t_in_callback = nullptr;

class AsyncInferQueue {
public:
    AsyncInferQueue(qx::CompiledModel& model, size_t jobs);
    ~AsyncInferQueue();
    AsyncInferQueue(const AsyncInferQueue&) = delete;
    AsyncInferQueue& operator=(const AsyncInferQueue&) = delete;

    bool is_ready();
    size_t get_idle_request_id() { return wait_for_idle(false, "get_idle_request_id"); }
    void wait_all();
    // Takes an idle request, stores `userdata` for it, sets its inputs and starts it.
    void start_async(const std::function<void(InferRequestWrapper&)>& set_inputs, py::object userdata);
    // `request_class` (a subclass of the bound InferRequest, or None for that class) makes the
    // callback's request object.
    void set_callback(py::function callback, py::object request_class);

    std::shared_ptr<InferRequestWrapper> request_copy(size_t id) const;
    py::list userdata() const;

    std::vector<InferRequestWrapper> requests;

private:
    // An id taken from the idle list; goes back to its front unless kept.
    class IdLease {
    public:
        IdLease(AsyncInferQueue& queue, size_t id, bool active = true) : m_queue(queue), m_id(id), m_active(active) {}
        ~IdLease() {
            if (m_active)
                m_queue.give_back(m_id);
        }
        size_t id() const { return m_id; }
        size_t keep() {
            m_active = false;
            return m_id;
        }

    private:
        AsyncInferQueue& m_queue;
        size_t m_id;
        bool m_active;
    };

    // Waits for an idle request (removing it from the idle list with `take`) and for its run to
    // end; raises a failure of that run not reported before, then the oldest stored error.
    // `call` names the flow-control call for the error raised inside the queue's own callback.
    size_t wait_for_idle(bool take, const char* call);
    // With the GIL released.
    size_t wait_for_idle_id(bool take);
    std::chrono::microseconds awake_budget() const;
    void wait_request(size_t id);
    // Hand the GIL between the queue's callers and its callbacks without sleeping on it.
    class GilFreeWait;
    class CallbackTurn;
    void give_back(size_t id);
    // With the GIL held.
    void raise_stored_error();

    // Completion on the runtime's thread.
    void on_request_done(size_t id, std::exception_ptr failure);
    void run_user_callback(size_t id);
    py::object callback_request(size_t id, const py::object& request_class);
    void note_run_length(size_t id);
    void return_id(size_t id);

    std::deque<size_t> m_idle_ids;
    std::atomic<size_t> m_idle_count{0};  // m_idle_ids.size(), read by spinning waiters without the mutex
    std::atomic<int64_t> m_run_ns{0};     // moving average of the runs' length, for awake_budget
    std::vector<char> m_taken;            // handed out by start_async, not yet back
    std::vector<char> m_failure_reported;  // the failure of the request's last run was raised
    std::vector<py::object> m_userdata;
    std::shared_ptr<py::function> m_callback;
    py::object m_request_class;  // with the GIL; set with m_callback (null or None: the bound class)
    // Per id, a copy of the request that request_class copies for each callback: one copy per
    // callback instead of two. Made by the first callback, with the GIL.
    std::vector<py::object> m_request_sources;
    // Per id, the object the last callback got; with the GIL. Given again while nobody else holds
    // it: each callback sees an object no earlier callback's caller kept.
    std::vector<py::object> m_callback_requests;
    std::vector<Common::StoredPyError> m_errors;
    // The GIL's own waiters sleep, and each wake-up costs tens of microseconds: callbacks and the
    // queue's callers hand the GIL to each other by these counts instead (hints only).
    std::atomic<int> m_callers_waiting{0};  // callers inside a wait, their GIL released
    std::atomic<int> m_callbacks_running{0};  // runtime threads taking or holding the GIL for a callback
    mutable std::mutex m_mutex;
    std::condition_variable m_idle_cv;
};

// Lives inside a release of the GIL. While it does, callbacks take the GIL at once; at its end
// the caller lets a callback that has the GIL finish before taking it back, rather than
// sleeping on it. A wait inside the queue's own callback is not counted: that callback holds the count itself.
class AsyncInferQueue::GilFreeWait {
public:
    explicit GilFreeWait(AsyncInferQueue& queue) : m_queue(queue), m_counted(t_in_callback != &queue) {
        if (m_counted)
            m_queue.m_callers_waiting.fetch_add(1);
    }
    ~GilFreeWait() {
        if (!m_counted)
            return;
        qx::spin_until([this] { return m_queue.m_callbacks_running.load() == 0; });
        m_queue.m_callers_waiting.fetch_sub(1);
    }
    GilFreeWait(const GilFreeWait&) = delete;
    GilFreeWait& operator=(const GilFreeWait&) = delete;

private:
    AsyncInferQueue& m_queue;
    const bool m_counted;
};

// A callback's turn at the GIL. A caller that runs Python holds it, and so does another
// callback, which may release it for a moment (numpy does, inside `argmax`) to a thread asleep on
// it: a callback waits a moment for a caller to wait in the queue and for no other callback to
// be at the GIL, then counts itself in. The moment is short: a caller may wait elsewhere (on
// another queue, on I/O) with the GIL free.
class AsyncInferQueue::CallbackTurn {
public:
    explicit CallbackTurn(AsyncInferQueue& queue) : m_running(queue.m_callbacks_running) {
        constexpr std::chrono::microseconds a_callers_turn{20};  // a caller's Python between two of its waits
        const bool claimed = qx::spin_until(
            [&] {
                int none = 0;
                return queue.m_callers_waiting.load() > 0 && m_running.compare_exchange_strong(none, 1);
            },
            a_callers_turn);
        if (!claimed)
            m_running.fetch_add(1);
    }
    ~CallbackTurn() { m_running.fetch_sub(1); }
    CallbackTurn(const CallbackTurn&) = delete;
    CallbackTurn& operator=(const CallbackTurn&) = delete;

private:
    std::atomic<int>& m_running;
};

AsyncInferQueue::AsyncInferQueue(qx::CompiledModel& model, size_t jobs) {
    if (jobs == 0)
        jobs = Common::query_optimal_request_count(model);
    requests.reserve(jobs);
    m_userdata.reserve(jobs);
    for (size_t id = 0; id < jobs; ++id) {
        requests.emplace_back(model.create_infer_request(), model.inputs(), model.outputs(), false);
        m_userdata.push_back(py::none());
        m_idle_ids.push_back(id);
    }
    m_idle_count = jobs;
    m_taken.assign(jobs, false);
    m_request_sources.resize(jobs);
    m_callback_requests.resize(jobs);
    m_failure_reported.assign(jobs, false);
    for (size_t id = 0; id < jobs; ++id)
        requests[id].request.set_callback([this, id](std::exception_ptr failure) { on_request_done(id, failure); });
}

// Waits for every run and leaves each request a callback that does not reach the queue: copies
// of the requests that Python still holds outlive it.
AsyncInferQueue::~AsyncInferQueue() {
    const auto detach_requests = [this] {
        for (auto& wrapper : requests) {
            for (;;) {
                try {
                    wrapper.request.wait();
                } catch (const std::exception&) {
                    // A failure nobody asked about any more.
                }
                try {
                    wrapper.request.set_callback([end_time = wrapper.end_time](std::exception_ptr failure) {
                        InferRequestWrapper::record(*end_time);
                        Common::rethrow_request_failure(failure);
                    });
                    break;
                } catch (const std::exception&) {
                    // Started again through a copy meanwhile: wait for that run too.
                }
            }
        }
        requests.clear();
    };
    if (PyGILState_Check()) {
        py::gil_scoped_release release;
        detach_requests();
    } else {
        detach_requests();
    }
    py::gil_scoped_acquire gil;  // for the Python objects the queue still holds
    m_userdata.clear();
    m_callback_requests.clear();
    m_request_sources.clear();
    m_request_class = py::object();
}

bool AsyncInferQueue::is_ready() {
    bool ready = false;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(m_mutex);
        ready = !m_idle_ids.empty();
    }
    raise_stored_error();
    return ready;
}

void AsyncInferQueue::wait_all() {
    if (t_in_callback == this)
        QX_THROW("AsyncInferQueue.wait_all cannot be called from the queue's own callback: it would wait for "
                 "that callback to end");
    std::exception_ptr failure;
    {
        py::gil_scoped_release release;
        GilFreeWait waiting(*this);
        for (size_t id = 0; id < requests.size(); ++id) {
            try {
                wait_request(id);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    raise_stored_error();
}

void AsyncInferQueue::start_async(const std::function<void(InferRequestWrapper&)>& set_inputs, py::object userdata) {
    IdLease lease(*this, wait_for_idle(true, "start_async"));  // back to the pool if the inputs or the start fail
    const size_t id = lease.id();
    m_userdata[id] = std::move(userdata);
    InferRequestWrapper& wrapper = requests[id];
    set_inputs(wrapper);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failure_reported[id] = false;
    }
    {
        py::gil_scoped_release release;
        InferRequestWrapper::record(*wrapper.start_time);
        wrapper.request.start_async();
    }
    lease.keep();
}

void AsyncInferQueue::set_callback(py::function callback, py::object request_class) {
    auto holder = Common::utils::make_gil_safe_function_holder(std::move(callback));
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(m_callback, holder);
    std::swap(m_request_class, request_class);
}  // the replaced objects go after the mutex

std::shared_ptr<InferRequestWrapper> AsyncInferQueue::request_copy(size_t id) const {
    if (id >= requests.size())
        throw py::index_error("AsyncInferQueue index out of range");
    return Common::share_infer_request(InferRequestWrapper(requests[id]));
}

py::list AsyncInferQueue::userdata() const {
    py::list result;
    for (const auto& data : m_userdata)
        result.append(data);
    return result;
}

size_t AsyncInferQueue::wait_for_idle(bool take, const char* call) {
    if (t_in_callback == this) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_idle_ids.empty())
            QX_THROW("AsyncInferQueue.", call, " cannot wait for an idle request from the queue's own callback: ",
                     "every request of the pool is busy, and the callback's own request becomes idle only ",
                     "after the callback ends");
    }
    // One release of the GIL for both waits: each hand-over may let the callback in, and
    // taking the GIL back then waits for the callback to end.
    size_t id = 0;
    bool have_id = false;
    try {
        py::gil_scoped_release release;
        GilFreeWait waiting(*this);
        id = wait_for_idle_id(take);
        have_id = true;
        wait_request(id);
    } catch (...) {
        if (have_id && take)
            give_back(id);
        throw;
    }
    IdLease lease(*this, id, take);
    raise_stored_error();
    return lease.keep();
}

size_t AsyncInferQueue::wait_for_idle_id(bool take) {
    qx::spin_until([this] { return m_idle_count.load(std::memory_order_acquire) > 0; }, awake_budget());
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle_cv.wait(lock, [this] { return !m_idle_ids.empty(); });
    const size_t id = m_idle_ids.front();
    if (take) {
        // Read and removed under one lock: two threads never take the same request.
        m_idle_ids.pop_front();
        m_idle_count.store(m_idle_ids.size(), std::memory_order_relaxed);
        m_taken[id] = true;
    }
    return id;
}

// How long a waiter for an idle id stays awake before it sleeps. Waking a sleeping thread takes
// tens of microseconds on a machine with idle cores, a tenth or more of a run shorter than half
// a millisecond, and the next job starts that much later. For such runs the waiter stays awake
// (yielding its core between checks) for a whole run; longer runs are waited for asleep.
std::chrono::microseconds AsyncInferQueue::awake_budget() const {
    constexpr std::chrono::microseconds longest_awake{500};
    const auto run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::nanoseconds(m_run_ns.load(std::memory_order_relaxed)));
    if (run > longest_awake)
        return qx::handoff_spin;
    return run + qx::handoff_spin;
}

// The request's run has reported its id back before it ends: wait for the end itself.
void AsyncInferQueue::wait_request(size_t id) {
    try {
        requests[id].request.wait();
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failure_reported[id])
            return;
        m_failure_reported[id] = true;
        throw;
    }
}

void AsyncInferQueue::give_back(size_t id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_taken[id] = false;
        m_idle_ids.push_front(id);
        m_idle_count.store(m_idle_ids.size(), std::memory_order_release);
    }
    m_idle_cv.notify_all();
}

void AsyncInferQueue::raise_stored_error() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_errors.empty())
        return;
    Common::StoredPyError oldest = m_errors.front();
    lock.unlock();
    throw oldest;
}

void AsyncInferQueue::on_request_done(size_t id, std::exception_ptr failure) {
    InferRequestWrapper::record(*requests[id].end_time);
    note_run_length(id);
    if (!failure)
        run_user_callback(id);
    return_id(id);
    if (!failure)
        return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        QX_THROW(error.what());
    }
}

void AsyncInferQueue::run_user_callback(size_t id) {
    std::shared_ptr<py::function> callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        callback = m_callback;
    }
    if (!callback || Common::utils::python_is_finalizing())
        return;
    CallbackTurn turn(*this);
    Common::utils::CoreThreadGil gil;
    py::object request_class;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        request_class = m_request_class;
    }
    struct InCallback {
        const AsyncInferQueue* outer = std::exchange(t_in_callback, nullptr);
        explicit InCallback(const AsyncInferQueue* queue) { t_in_callback = queue; }
        ~InCallback() { t_in_callback = outer; }
    } in_callback(this);
    try {
        (*callback)(callback_request(id, request_class), m_userdata[id]);
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread
    } catch (...) {
        // Whatever the callback raised is kept for the flow-control calls; the id goes back
        // to the pool all the same.
        Common::StoredPyError error = Common::StoredPyError::from_current_exception();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(std::move(error));
    }
}

// Whether a Python object carries attributes of its own (set by a caller, in its __dict__).
bool has_own_attributes(const py::handle& object) {
    if (Py_TYPE(object.ptr())->tp_dictoffset == 0)
        return false;
    const auto dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(object.ptr(), nullptr));
    if (!dict) {
        PyErr_Clear();
        return true;  // unknown: as if it had some
    }
    return PyDict_GET_SIZE(dict.ptr()) > 0;
}

// Whether a weak reference to a Python object exists: through it a caller could tell an object
// given again from a new one.
bool has_weak_references(const py::handle& object) {
    const Py_ssize_t offset = Py_TYPE(object.ptr())->tp_weaklistoffset;
    if (offset == 0)
        return false;
    if (offset < 0)
        return true;  // kept where we do not look: as if it had some
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object.ptr()) + offset) != nullptr;
}

py::object AsyncInferQueue::callback_request(size_t id, const py::object& request_class) {
    const bool bound_class = !request_class || request_class.is_none();
    const py::object& last = m_callback_requests[id];
    // Unheld since the last callback and as it was made: nobody can tell it from a new object,
    // which costs an allocation and a copy of the request's ports to make and a release of the
    // GIL to drop.
    const py::handle wanted_class = bound_class ? py::type::of<InferRequestWrapper>() : request_class;
    if (last && Py_REFCNT(last.ptr()) == 1 && last.get_type().is(wanted_class) && !has_own_attributes(last) &&
        !has_weak_references(last))
        return last;
    py::object made;
    if (bound_class) {
        made = py::cast(request_copy(id));
    } else {
        if (!m_request_sources[id])
            m_request_sources[id] = py::cast(request_copy(id));
        made = request_class(m_request_sources[id]);
    }
    // The one replaced may release the GIL as it goes; only this id's entry is touched meanwhile.
    std::swap(m_callback_requests[id], made);
    return m_callback_requests[id];
}

void AsyncInferQueue::note_run_length(size_t id) {
    const auto& wrapper = requests[id];
    const InferRequestWrapper::Clock::duration run(wrapper.end_time->load() - wrapper.start_time->load());
    const int64_t run_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(run).count();
    const int64_t average = m_run_ns.load(std::memory_order_relaxed);
    // Runs that end at once may each overwrite the other's update: an estimate is enough.
    m_run_ns.store(average + (std::max<int64_t>(run_ns, 0) - average) / 4, std::memory_order_relaxed);
}

void AsyncInferQueue::return_id(size_t id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_taken[id])
            return;  // a run started through a copy of the request, not by the queue
        m_taken[id] = false;
        m_idle_ids.push_back(id);
        m_idle_count.store(m_idle_ids.size(), std::memory_order_release);
    }
    m_idle_cv.notify_all();
}

const char* const queue_start_async_tensor_doc = R"(
            Run asynchronous inference using the next available InferRequest.

            This function releases the GIL, so another Python thread can
            work while this function runs in the background.

            :param inputs: Data to set on single input tensor of next available InferRequest from
            AsyncInferQueue's pool.
            :type inputs: quorvix.Tensor
            :param userdata: Any data that will be passed to a callback
            :type userdata: Any
            :rtype: None

            GIL is released while waiting for the next available InferRequest.
        )";

// The package's call: inputs in any of its forms, converted and set here (one crossing).
void start_py_inputs(AsyncInferQueue& self, const py::handle& inputs, py::object userdata, bool share_inputs) {
    self.start_async(
        [&](InferRequestWrapper& wrapper) {
            Common::set_py_inputs(wrapper.request, wrapper.inputs, inputs, share_inputs, wrapper.input_copies.get(),
                                  wrapper.copy_threads.get());
        },
        std::move(userdata));
}

// The package's start_async, whose plain calls run here (core/plain_calls.hpp).
struct PlainStartAsync {
    static constexpr const char* name = "start_async";
    static constexpr std::array<const char*, 3> parameters = {"inputs", "userdata", "share_inputs"};
    static constexpr Py_ssize_t positional = 3;
    static constexpr Py_ssize_t first_flag = 2;
    static std::array<PyObject*, 3> defaults() { return {Py_None, Py_None, Py_False}; }
    static py::object run(PyObject* self, const std::array<PyObject*, 3>& values) {
        start_py_inputs(Common::plain_calls::bound_object<AsyncInferQueue>(self), values[0],
                        py::reinterpret_borrow<py::object>(values[1]), values[2] == Py_True);
        return py::none();
    }
};

const char* const queue_start_async_dict_doc = R"(
            Run asynchronous inference using the next available InferRequest.

            This function releases the GIL, so another Python thread can
            work while this function runs in the background.

            :param inputs: Data to set on input tensors of next available InferRequest from
            AsyncInferQueue's pool.
            :type inputs: dict[Union[int, str, quorvix.ConstOutput] : quorvix.Tensor]
            :param userdata: Any data that will be passed to a callback
            :type userdata: Any
            :rtype: None

            GIL is released while waiting for the next available InferRequest.
        )";

}  // namespace

void regclass_AsyncInferQueue(py::module m) {
    py::class_<AsyncInferQueue, std::shared_ptr<AsyncInferQueue>> cls(
        m, "AsyncInferQueue",
        "quorvix.AsyncInferQueue represents a helper that creates a pool of asynchronousInferRequests and "
        "provides synchronization functions to control flow of a simple pipeline.");
    cls.def(py::init<qx::CompiledModel&, size_t>(), py::arg("model"), py::arg("jobs") = 0, R"(
                Creates AsyncInferQueue.

                :param model: Model to be used to create InferRequests in a pool.
                :type model: quorvix.CompiledModel
                :param jobs: Number of InferRequests objects in a pool. If 0, jobs number
                will be set automatically to the optimal number. Default: 0
                :type jobs: int
                :rtype: quorvix.AsyncInferQueue
            )");
    cls.def(
        "start_async",
        [](AsyncInferQueue& self, const qx::Tensor& inputs, py::object userdata) {
            self.start_async([&](InferRequestWrapper& wrapper) { wrapper.request.set_input_tensor(inputs); },
                             std::move(userdata));
        },
        py::arg("inputs"), py::arg("userdata"), queue_start_async_tensor_doc);
    cls.def(
        "start_async",
        [](AsyncInferQueue& self, const py::dict& inputs, py::object userdata) {
            self.start_async(
                [&](InferRequestWrapper& wrapper) { Common::apply_input_tensors(wrapper.request, inputs); },
                std::move(userdata));
        },
        py::arg("inputs"), py::arg("userdata"), queue_start_async_dict_doc);
    // The package's call: inputs in any of its forms, converted and set here (one crossing).
    cls.def("_start_async", &start_py_inputs, py::arg("inputs"), py::arg("userdata"), py::arg("share_inputs"));
    cls.def_static("_plain_calls_in_binding", [cls = py::handle(cls)](const py::function& method) {
        return Common::plain_calls::method_over<PlainStartAsync>(cls, method);
    });
    cls.def("is_ready", &AsyncInferQueue::is_ready, R"(
            One of 'flow control' functions.
            Returns True if any free request in the pool, otherwise False.

            GIL is released while running this function.

            :return: If there is at least one free InferRequest in a pool, returns True.
            :rtype: bool
    )");
    cls.def("wait_all", &AsyncInferQueue::wait_all, R"(
            One of 'flow control' functions. Blocking call.
            Waits for all InferRequests in a pool to finish scheduled work.

            GIL is released while running this function.
        )");
    cls.def("get_idle_request_id", &AsyncInferQueue::get_idle_request_id, R"(
            Returns next free id of InferRequest from queue's pool.
            Function waits for any request to complete and then returns this request's id.

            GIL is released while running this function.

            :rtype: int
        )");
    cls.def(
        "set_callback",
        [](AsyncInferQueue& self, py::function callback) { self.set_callback(std::move(callback), py::none()); },
        R"(
            Sets unified callback on all InferRequests from queue's pool.
            Signature of such function should have two arguments, where
            first one is InferRequest object and second one is userdata
            connected to InferRequest from the AsyncInferQueue's pool.

            .. code-block:: python

                def f(request, userdata):
                    result = request.output_tensors[0]
                    print(result + userdata)

                async_infer_queue.set_callback(f)

            :param callback: Any Python defined function that matches callback's requirements.
            :type callback: function
        )");
    cls.def(
        "__len__", [](const AsyncInferQueue& self) { return self.requests.size(); }, R"(
        Number of InferRequests in the pool.

        :rtype: int
    )");
    cls.def(
        "__iter__",
        [](AsyncInferQueue& self) { return py::make_iterator(self.requests.begin(), self.requests.end()); },
        py::keep_alive<0, 1>());
    cls.def("__getitem__", &AsyncInferQueue::request_copy, R"(
        :param i: InferRequest id
        :type i: int
        :return: InferRequests from the pool with given id.
        :rtype: quorvix.InferRequest
    )");
    cls.def_property_readonly("userdata", &AsyncInferQueue::userdata, R"(
        :return: list of all passed userdata. list is filled with `None` if the data wasn't passed yet.
        :rtype: list[Any]
    )");
    cls.def("__repr__", [](const py::object& self) {
        return "<" + Common::py_class_name(self) + ": " +
               std::to_string(self.cast<const AsyncInferQueue&>().requests.size()) + " jobs>";
    });
    // The package's call, after the public members: its callback's request made as `request_class`
    // directly.
    cls.def("_set_callback", &AsyncInferQueue::set_callback, py::arg("callback"), py::arg("request_class"));
}
