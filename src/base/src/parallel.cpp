#include "quorvix/base/parallel.hpp"

#include <algorithm>
#include <limits>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

namespace qx {

namespace {

// Depth of single-thread regions entered on this thread: such a region needs no arena, its loops
// simply run inline.
thread_local size_t serial_depth = 0;

// Chunks a loop is cut into per thread that may run it.
constexpr size_t chunks_per_thread = 4;

// The number of chunks, at most `most`, that ends n equal items soonest on `threads` threads, the
// larger of equals (they even out uneven threads). 12 chunks on 8 threads take two chunk times,
// 8 larger ones one and a half of those.
size_t balanced_chunks(size_t n, size_t most, size_t threads) {
    size_t best = most, best_time = std::numeric_limits<size_t>::max();
    for (size_t chunks = most; chunks >= 1; --chunks) {
        const size_t step = (n + chunks - 1) / chunks;
        const size_t rounds = ((n + step - 1) / step + threads - 1) / threads;
        if (rounds * step < best_time) {
            best = chunks;
            best_time = rounds * step;
        }
    }
    return best;
}

struct SerialScope {
    SerialScope() { ++serial_depth; }
    ~SerialScope() { --serial_depth; }
    SerialScope(const SerialScope&) = delete;
    SerialScope& operator=(const SerialScope&) = delete;
};

}  // namespace

size_t hardware_threads() {
    const int count = oneapi::tbb::info::default_concurrency();
    return count > 0 ? static_cast<size_t>(count) : 1;
}

size_t max_threads() {
    if (serial_depth > 0)
        return 1;
    const int count = oneapi::tbb::this_task_arena::max_concurrency();
    return count > 0 ? static_cast<size_t>(count) : 1;
}

size_t threads_for(size_t work) {
    return std::min(max_threads(), std::max<size_t>(1, work / (parallel_min_work * parallel_thread_chunks)));
}

namespace detail {

bool runs_serially() {
    return max_threads() == 1;
}

void run_chunks(size_t n, size_t grain, FunctionRef<void(size_t, size_t)> body) {
    // Equal chunks of at least `grain`, a few per thread so that uneven ones even out; each
    // chunk is one task. Any free thread of the arena takes the next chunk, so a loop worth fewer
    // threads than the arena has is cut into one chunk per thread it is worth.
    const size_t most = max_threads();
    const size_t threads = grain > 1 ? threads_for(n / grain * parallel_min_work) : most;
    const size_t chunks =
        threads < most ? threads : balanced_chunks(n, std::min(n / grain, threads * chunks_per_thread), threads);
    if (chunks <= 1) {
        body(0, n);
        return;
    }
    const size_t step = (n + chunks - 1) / chunks;
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<size_t>(0, (n + step - 1) / step, 1),
        [&](const oneapi::tbb::blocked_range<size_t>& range) {
            for (size_t c = range.begin(); c < range.end(); ++c)
                body(c * step, std::min(n, (c + 1) * step));
        },
        oneapi::tbb::simple_partitioner());
}

void run_parts(size_t parts, FunctionRef<void(size_t)> body) {
    // Any free thread takes the next part. Parts bound to arena slots (the static partitioner)
    // kept a weight's slice in one core's cache, but each call then waited for every slot's
    // thread to wake: slower at eight threads.
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<size_t>(0, parts, 1),
        [&](const oneapi::tbb::blocked_range<size_t>& range) {
            for (size_t part = range.begin(); part < range.end(); ++part)
                body(part);
        },
        oneapi::tbb::simple_partitioner());
}

}  // namespace detail

struct ThreadArena::Impl {
    oneapi::tbb::task_arena arena;
    explicit Impl(int threads) : arena(threads) { arena.initialize(); }
};

ThreadArena::ThreadArena(size_t threads) : m_threads(threads == 0 ? hardware_threads() : threads) {
    if (m_threads > 1)
        m_impl = std::make_shared<Impl>(static_cast<int>(m_threads));
}

ThreadArena::~ThreadArena() = default;

void ThreadArena::execute(FunctionRef<void()> region) const {
    if (!m_impl) {
        SerialScope scope;
        region();
        return;
    }
    m_impl->arena.execute([&region] { region(); });
}

void run_with_threads(size_t threads, FunctionRef<void()> region) {
    ThreadArena(threads).execute(region);
}

}  // namespace qx
