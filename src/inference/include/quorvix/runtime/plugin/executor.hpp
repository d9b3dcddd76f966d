#pragma once
// Task executors: where asynchronous inference requests run. A device owns its executors (one
// per stream); requests and callbacks run on their threads.

#include <functional>
#include <memory>
#include <string>

namespace qx {

class ITaskExecutor {
public:
    virtual ~ITaskExecutor();
    // Queues `task`; returns at once. Tasks must not throw (they catch what they run).
    virtual void run(std::function<void()> task) = 0;
};

// A fixed pool of `threads` worker threads serving one FIFO queue. The destructor finishes the
// queued tasks and joins the threads.
std::shared_ptr<ITaskExecutor> make_thread_pool_executor(size_t threads, const std::string& name = {});

}  // namespace qx
