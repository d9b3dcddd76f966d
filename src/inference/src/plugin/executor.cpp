// The thread-pool executor behind the devices' streams.
#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvix/base/except.hpp"
#include "quorvix/base/spin_wait.hpp"
#include "quorvix/runtime/plugin/executor.hpp"

namespace qx {
namespace {

// What the workers share. It lives as long as any worker does, so a worker that is detached
// (the pool destroyed from inside one of its own tasks) still finds its queue.
struct PoolState {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::atomic<size_t> queued{0};  // tasks.size(), for spinning workers that do not lock
    std::atomic<bool> stopping{false};
};

// A worker that has just finished a task spins briefly before it sleeps: in a loop of small
// requests the next one is usually queued within microseconds, and finding it awake saves the
// submitter a wake-up call and the request a scheduler wake-up.
void await_task(PoolState& state) {
    spin_until([&] { return state.queued.load(std::memory_order_acquire) > 0 || state.stopping.load(); });
}

void worker_loop(const std::shared_ptr<PoolState>& state) {
    for (;;) {
        std::function<void()> task;
        await_task(*state);
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty())
                return;  // stopping, and the queue is drained
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
            state->queued.store(state->tasks.size(), std::memory_order_relaxed);
        }
        // Tasks are not supposed to throw; one that does must not end the thread.
        try {
            task();
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended: let it go
        } catch (...) {
        }
    }
}

class ThreadPoolExecutor final : public ITaskExecutor {
public:
    ThreadPoolExecutor(size_t threads, const std::string& name) {
        m_threads.reserve(threads);
        // Thread names show in debuggers and profilers; the system takes at most 15 characters.
        const std::string thread_name = name.substr(0, 15);
        for (size_t i = 0; i < threads; ++i) {
            m_threads.emplace_back([state = m_state, thread_name] {
                if (!thread_name.empty())
                    pthread_setname_np(pthread_self(), thread_name.c_str());
                worker_loop(state);
            });
        }
    }

    ~ThreadPoolExecutor() override {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->stopping = true;
        }
        m_state->wake.notify_all();
        const auto self = std::this_thread::get_id();
        for (auto& thread : m_threads) {
            // A task that drops the last owner of its own pool cannot join itself: that worker
            // finishes the queue on its own and ends.
            if (thread.get_id() == self)
                thread.detach();
            else
                thread.join();
        }
    }

    void run(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            QX_ASSERT(!m_state->stopping, "The executor is shutting down");
            m_state->tasks.push_back(std::move(task));
            m_state->queued.store(m_state->tasks.size(), std::memory_order_release);
        }
        m_state->wake.notify_one();
    }

private:
    std::shared_ptr<PoolState> m_state = std::make_shared<PoolState>();
    std::vector<std::thread> m_threads;
};

}  // namespace

std::shared_ptr<ITaskExecutor> make_thread_pool_executor(size_t threads, const std::string& name) {
    return std::make_shared<ThreadPoolExecutor>(threads == 0 ? 1 : threads, name);
}

}  // namespace qx
