#pragma once
// Parallel loops of the CPU kernels and the thread limits they run under.
//
// Loops split [0, n) into chunks that the caller and a pool of worker threads take in turn from one
// counter; a loop whose work fits in one chunk, or that runs where only one thread is allowed (a
// one-thread region, or inside a chunk of another loop), runs inline on the caller without any
// pool overhead. The pool's machinery stays in parallel.cpp, so this header is light.
//
//   qx::parallel_for(rows, qx::grain_for(cols), [&](size_t begin, size_t end) { ... });
//
// A ThreadArena owns the worker threads of the loops started inside execute(): the CPU device keeps
// one per stream, sized so that concurrent requests share the cores instead of oversubscribing
// them. Loops started outside any arena use a process-wide pool of one thread per core.

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace qx {

// A non-owning reference to a callable; valid while the callable lives.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f) noexcept  // NOLINT: implicit, like a function pointer
        : m_object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          m_call([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

private:
    void* m_object;
    R (*m_call)(void*, Args...);
};

// Elementary operations (an add, a multiply, a copied element) below which a loop is not split:
// a chunk handed to another thread costs about a microsecond, this much work a few.
inline constexpr size_t parallel_min_work = size_t{1} << 15;

// Least chunks of parallel_min_work a thread must be given before a loop engages it: a worker's
// wake-up and its fetch of the values other cores computed cost about one such chunk, so a step
// of a few chunks ends sooner on fewer threads (benchmarks/thread_steps.py).
inline constexpr size_t parallel_thread_chunks = 2;

// Iterations per chunk for a loop whose iterations cost `work_per_item` elementary operations.
inline size_t grain_for(size_t work_per_item) {
    return work_per_item >= parallel_min_work ? 1 : parallel_min_work / (work_per_item ? work_per_item : 1);
}

// The threads a loop started here may use: the limit of the enclosing ThreadArena, or every core.
size_t max_threads();

// The threads worth engaging for `work` elementary operations: each at least
// parallel_thread_chunks chunks of parallel_min_work, at most max_threads(), at least one. The
// parallel loops apply it to their chunks; kernels that cut their work by the threads ask it.
size_t threads_for(size_t work);

// The cores this process may run on now: its affinity mask (taskset, sched_setaffinity), bounded
// by a container's CPU quota where one is set.
size_t usable_cores();

// usable_cores() when first asked: the size of the pool of loops started outside any arena (its
// workers plus the caller).
size_t hardware_threads();

namespace detail {
void run_chunks(size_t n, size_t grain, FunctionRef<void(size_t, size_t)> body);
void run_parts(size_t parts, FunctionRef<void(size_t)> body);
bool runs_serially();
}  // namespace detail

// body(begin, end) over consecutive ranges covering [0, n), each at least `grain` long except
// where n is shorter, on threads_for() the loop's work: a grain above 1 stands for
// parallel_min_work operations, a grain of 1 for items worth a thread each. Exceptions thrown by
// the body reach the caller.
template <class F>
void parallel_for(size_t n, size_t grain, F&& body) {
    if (n == 0)
        return;
    if (grain == 0)
        grain = 1;
    if (n <= grain || detail::runs_serially()) {
        body(size_t{0}, n);
        return;
    }
    detail::run_chunks(n, grain, body);
}

// body(i) for every i in [0, n), each index worth a chunk of its own: for coarse items.
template <class F>
void parallel_for(size_t n, F&& body) {
    parallel_for(n, 1, [&body](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            body(i);
    });
}

// body(i, j) for every i in [0, n0), j in [0, n1), as coarse items.
template <class F>
void parallel_for_2d(size_t n0, size_t n1, F&& body) {
    parallel_for(n0 * n1, 1, [&body, n1](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k)
            body(k / n1, k % n1);
    });
}

// Part `part` of [0, total) cut into `parts` ranges in order, whose lengths differ by one at most:
// the usual cut of work into one range per part.
inline std::pair<size_t, size_t> even_range(size_t part, size_t parts, size_t total) {
    return {part * total / parts, (part + 1) * total / parts};
}

// body(part) for every part in [0, parts): for at most max_threads() parts of similar size, such
// as the tiles of a product cut once per thread. Part i runs on the arena's thread i (the caller
// 0) when that thread is free for it, else on the next free thread: work cut the same way on every
// call finds its data in the same core's cache.
// Exceptions thrown by the body reach the caller.
template <class F>
void parallel_parts(size_t parts, F&& body) {
    if (parts <= 1 || detail::runs_serially()) {
        for (size_t part = 0; part < parts; ++part)
            body(part);
        return;
    }
    detail::run_parts(parts, body);
}

// body(part, slice) for every slice in [0, slices(part)) of every part in [0, parts): each part's
// slices in order on the thread parallel_parts gives the part, then the slices left of the parts
// after it, so that a thread done with its own part takes over from one that starts late (a worker
// woken from sleep, a core another program holds) instead of waiting for it.
template <class Slices, class F>
void parallel_parts_taken_over(size_t parts, Slices&& slices, F&& body) {
    struct NextSlice {
        alignas(64) std::atomic<size_t> value{0};  // a line of its own: every thread takes from it
    };
    std::vector<NextSlice> next(parts);
    parallel_parts(parts, [&](size_t part) {
        for (size_t i = 0; i < parts; ++i) {
            const size_t other = (part + i) % parts, count = slices(other);
            for (size_t slice; (slice = next[other].value.fetch_add(1, std::memory_order_relaxed)) < count;)
                body(other, slice);
        }
    });
}

// At most `threads` threads (the caller included, at most one per core) for the loops started
// inside execute(). Copies share one arena and its threads - 1 workers, which start with its
// first loop and end with the last copy. Callers on several threads at once take turns: each
// loop waits until the arena's threads are free, so keep one arena per concurrent user (a
// stream) to give each its own threads.
class ThreadArena {
public:
    // 0: every core; a count above usable_cores() is taken down to it.
    explicit ThreadArena(size_t threads = 0);
    ~ThreadArena();

    size_t threads() const { return m_threads; }
    // Runs `region` on the calling thread, its loops on at most threads() threads; inside a chunk
    // of a loop the region's loops run inline. Workers asleep since a region of a millisecond or
    // more are woken as the region begins, as many as that region's loops engaged, so that they
    // are up by its first loop; while it runs, they spin between its loops rather than sleep.
    void execute(FunctionRef<void()> region) const;

private:
    struct Impl;
    size_t m_threads = 1;
    std::shared_ptr<Impl> m_impl;
};

// Runs `region` with at most `threads` threads for its loops. Builds an arena per call: hot paths
// keep a ThreadArena instead.
void run_with_threads(size_t threads, FunctionRef<void()> region);

}  // namespace qx
