#include "quorvix/base/parallel.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvix/base/spin_wait.hpp"

namespace qx {

namespace {

// --- Waiting ------------------------------------------------------------------------------------

void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// How long a worker spins for the next loop outside a region before it sleeps: long enough to
// bridge the caller's steps between two inferences without a wake-up.
constexpr auto spin_time = std::chrono::microseconds(200);

// How long a thread spins inside a region before it sleeps: a worker for the region's next loop,
// which comes after the serial steps between its loops (a wake-up costs tens of microseconds, more
// on a core gone idle), and a caller for the end of its loop. A step that runs on one thread for
// longer lets the workers sleep.
constexpr auto region_spin_time = std::chrono::milliseconds(2);

// --- Thread context -----------------------------------------------------------------------------

class Pool;

// The pool of the ThreadArena whose region runs on this thread (null: the process's default pool);
// the depth of one-thread regions and of chunks on this thread, where loops run inline; and
// whether this thread runs a chunk, where even another arena's region stays inline (its loop
// could wait for the thread that waits for this chunk).
thread_local Pool* current_pool = nullptr;
thread_local size_t serial_depth = 0;
thread_local bool in_chunk = false;
// This thread's place in its pool: worker i is i, a caller 0.
thread_local size_t pool_slot = 0;

struct SerialScope {
    SerialScope() { ++serial_depth; }
    ~SerialScope() { --serial_depth; }
    SerialScope(const SerialScope&) = delete;
    SerialScope& operator=(const SerialScope&) = delete;
};

struct ChunkScope {
    SerialScope serial;
    bool saved = in_chunk;
    ChunkScope() { in_chunk = true; }
    ~ChunkScope() { in_chunk = saved; }
    ChunkScope(const ChunkScope&) = delete;
    ChunkScope& operator=(const ChunkScope&) = delete;
};

// Bumped in the child of a fork: the pools made before it lost their workers (and perhaps a
// caller holding one), so their loops run inline there.
std::atomic<uint32_t> fork_generation{0};

void count_fork() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] const bool forks_counted = pthread_atfork(nullptr, nullptr, count_fork) == 0;

// --- The pool -----------------------------------------------------------------------------------

// threads - 1 workers and the caller of a loop take the loop's chunk indices from one counter. The
// counter shares its word with the chunk count, so a worker that comes late to a loop either finds
// no index left or takes a valid one of the loop now running, never one of a loop that ended.
class Pool {
public:
    explicit Pool(size_t threads) : m_threads(threads), m_generation(fork_generation.load()) {}

    ~Pool() {
        if (m_generation != fork_generation.load()) {
            // A forked child: the workers stayed in the parent, so there is nothing to join, and
            // their handles must not be destroyed as if the threads were here.
            static_cast<void>(new std::vector<std::thread>(std::move(m_workers)));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop.store(true);
            m_wake.fetch_add(1);
            futex_wake(m_wake, INT_MAX);
        }
        for (auto& worker : m_workers)
            worker.join();
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    size_t threads() const { return m_threads; }

    // A region of this pool's arena begins: its workers spin between its loops from now on, and
    // as many sleeping workers as the regions before engaged are woken, all at once, so that they
    // come up while the caller runs the region's serial start (a request's bookkeeping, an input
    // copy) rather than after its first loop is posted.
    void begin_region() {
        m_regions.fetch_add(1);
        m_region_threads.store(1, std::memory_order_relaxed);
        // A count above one was stored after a loop that started the workers.
        const size_t wanted = m_expected_threads.load(std::memory_order_acquire) - 1;
        if (wanted > 0 && m_generation == fork_generation.load(std::memory_order_relaxed))
            wake(wanted);
    }

    // A region that began at `start` ends and sets the threads the next is expected to engage: the
    // most this one's loops engaged where it lasted a millisecond or more, else one. Woken ahead of
    // a short region (a whole run of a small model), the workers would spin after it for as long
    // as it ran, while its loops end before most of the wake-ups they pass on. A request's input
    // copy, short, between two long runs is itself woken ahead, so the run after it finds the
    // workers awake.
    void end_region(std::chrono::steady_clock::time_point start) {
        m_regions.fetch_sub(1);
        const bool long_region = std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1);
        m_expected_threads.store(long_region ? m_region_threads.load(std::memory_order_relaxed) : 1,
                                 std::memory_order_release);
    }

    // body(c) for every chunk c in [0, chunks); the first exception thrown reaches the caller.
    void run(size_t chunks, FunctionRef<void(size_t)> body) {
        if (chunks > max_chunks || m_generation != fork_generation.load(std::memory_order_relaxed)) {
            run_inline(chunks, body);
            return;
        }
        // One loop at a time: a second caller of the arena waits for the threads.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_workers.empty())
            start_workers();
        m_body = &body;
        m_error = nullptr;
        m_failed.store(false, std::memory_order_relaxed);
        m_done.store(0, std::memory_order_relaxed);
        m_state.store(static_cast<uint64_t>(chunks) << index_bits);
        note_engaged(chunks);
        wake(chunks - 1);
        take_chunks();
        wait_done(static_cast<uint32_t>(chunks));
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    static constexpr unsigned index_bits = 32;
    static constexpr uint64_t index_mask = (uint64_t{1} << index_bits) - 1;
    // Leaves room above the count for the indices late threads take past it.
    static constexpr size_t max_chunks = size_t{1} << 30;

    static size_t chunks_of(uint64_t state) { return static_cast<size_t>(state >> index_bits); }
    static size_t index_of(uint64_t state) { return static_cast<size_t>(state & index_mask); }
    static bool has_work(uint64_t state) { return index_of(state) < chunks_of(state); }

    static void run_inline(size_t chunks, FunctionRef<void(size_t)> body) {
        ChunkScope scope;
        for (size_t c = 0; c < chunks; ++c)
            body(c);
    }

    void start_workers() {
        m_workers.reserve(m_threads - 1);
        for (size_t i = 1; i < m_threads; ++i)
            m_workers.emplace_back([this, i] {
                pool_slot = i;
                work();
            });
    }

    void note_engaged(size_t chunks) {
        const auto engaged = static_cast<uint32_t>(std::min(chunks, m_threads));
        if (engaged > m_region_threads.load(std::memory_order_relaxed))
            m_region_threads.store(engaged, std::memory_order_relaxed);
    }

    // Makes `wanted` workers come: wakes the sleeping ones beyond those awake, in one call. Woken
    // one by one, each passing the wake-up on, the last of seven would come up seven wake-ups
    // late; the caller's call costs it a few microseconds more per sleeper instead.
    void wake(size_t wanted) {
        m_wake.fetch_add(1);
        const size_t workers = m_workers.size(), sleeping = std::min<size_t>(m_sleeping.load(), workers);
        const size_t awake = workers - sleeping;
        if (sleeping > 0 && wanted > awake)
            futex_wake(m_wake, static_cast<int>(std::min(wanted - awake, sleeping)));
    }

    // Runs chunks until none is left, nested loops inline; then counts them done in one step, so
    // that the threads do not take turns on the counter's cache line for every chunk.
    void take_chunks() {
        ChunkScope scope;
        size_t taken = 0, chunks = 0;
        for (;;) {
            const uint64_t state = m_state.fetch_add(1, std::memory_order_acq_rel);
            if (!has_work(state))
                break;
            chunks = chunks_of(state);
            ++taken;
            if (m_failed.load(std::memory_order_relaxed))
                continue;
            try {
                (*m_body)(index_of(state));
            } catch (...) {
                if (!m_failed.exchange(true))
                    m_error = std::current_exception();
            }
        }
        if (taken > 0 && m_done.fetch_add(static_cast<uint32_t>(taken)) + taken == chunks && m_caller_sleeps.load())
            futex_wake(m_done, 1);
    }

    void wait_done(uint32_t chunks) {
        const auto done = [&] { return m_done.load(std::memory_order_acquire) == chunks; };
        if (spin_until(done, region_spin_time))
            return;
        for (;;) {
            const uint32_t seen = m_done.load();
            if (seen == chunks)
                break;
            m_caller_sleeps.store(true);
            if (m_done.load() != seen) {
                m_caller_sleeps.store(false);
                continue;
            }
            futex_wait(m_done, seen);
            m_caller_sleeps.store(false);
        }
    }

    void work() {
        for (;;) {
            if (!await_loop())
                sleep();
            if (m_stop.load())
                return;
            take_chunks();
        }
    }

    // Spins until a loop is posted (true) or it is time to sleep: after spin_time, or while a
    // region of the arena runs, whose next loop is near, after region_spin_time.
    bool await_loop() {
        const auto ready = [this] {
            return has_work(m_state.load(std::memory_order_relaxed)) || m_stop.load(std::memory_order_relaxed);
        };
        const auto start = std::chrono::steady_clock::now();
        while (!spin_until(ready, spin_time))
            if (m_regions.load(std::memory_order_relaxed) == 0 ||
                std::chrono::steady_clock::now() - start >= region_spin_time)
                return false;
        return true;
    }

    // Sleeps until a loop is posted or a region begins (or spuriously: the caller re-checks).
    void sleep() {
        const uint32_t seen = m_wake.load();
        m_sleeping.fetch_add(1);
        if (!has_work(m_state.load()) && !m_stop.load())
            futex_wait(m_wake, seen);
        m_sleeping.fetch_sub(1);
    }

    const size_t m_threads;
    const uint32_t m_generation;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    const FunctionRef<void(size_t)>* m_body = nullptr;
    std::exception_ptr m_error;
    // The chunk count above index_bits, the next index below them.
    alignas(64) std::atomic<uint64_t> m_state{0};
    alignas(64) std::atomic<uint32_t> m_done{0};
    std::atomic<bool> m_caller_sleeps{false};
    std::atomic<bool> m_failed{false};
    alignas(64) std::atomic<uint32_t> m_wake{0};
    std::atomic<uint32_t> m_sleeping{0};
    std::atomic<bool> m_stop{false};
    // Regions of the arena running now.
    std::atomic<uint32_t> m_regions{0};
    // The most threads a loop of the running region engaged, and those the next region is
    // expected to engage.
    std::atomic<uint32_t> m_region_threads{1};
    std::atomic<uint32_t> m_expected_threads{1};
};

size_t affinity_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The cores a quota of `quota` microseconds of CPU time per `period` amounts to, rounded up; 0 for
// no quota (a negative or unreadable one).
size_t cores_of_quota(double quota, double period) {
    return quota > 0 && period > 0 ? static_cast<size_t>(std::ceil(quota / period)) : 0;
}

// The cgroup path of this process in the unified hierarchy ("0::/path"), empty where there is none.
std::string unified_cgroup() {
    std::ifstream file("/proc/self/cgroup");
    for (std::string line; std::getline(file, line);)
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    return {};
}

// The cores a container's CPU limit (the cgroup's quota) allows, 0 where none is set or readable.
// Its own cgroup's file first (a host's view), then the mount's root (a container's own view).
size_t quota_cores() {
    for (const std::string& dir : {"/sys/fs/cgroup" + unified_cgroup(), std::string("/sys/fs/cgroup")}) {
        std::ifstream file(dir + "/cpu.max");
        std::string quota;
        double period = 0;
        if (file >> quota >> period)
            return quota == "max" ? 0 : cores_of_quota(std::atof(quota.c_str()), period);
    }
    std::ifstream quota_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), period_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    double quota = -1, period = 0;
    return quota_file >> quota && period_file >> period ? cores_of_quota(quota, period) : 0;
}

// The pool of loops started outside any arena. Never destroyed: a thread may still run a loop
// while the process exits. A forked child makes its own.
Pool& default_pool() {
    static std::atomic<Pool*> pool{nullptr};
    static std::atomic<uint32_t> generation{0};
    static std::mutex mutex;
    Pool* current = pool.load(std::memory_order_acquire);
    if (current && generation.load(std::memory_order_relaxed) == fork_generation.load(std::memory_order_relaxed))
        return *current;
    std::lock_guard<std::mutex> lock(mutex);
    if (!pool.load() || generation.load() != fork_generation.load()) {
        generation.store(fork_generation.load());
        pool.store(new Pool(hardware_threads()), std::memory_order_release);
    }
    return *pool.load();
}

Pool& pool_here() {
    return current_pool ? *current_pool : default_pool();
}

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

}  // namespace

size_t usable_cores() {
    static const size_t quota = quota_cores();
    const size_t cores = affinity_cores();
    return quota > 0 ? std::min(cores, quota) : cores;
}

size_t hardware_threads() {
    static const size_t count = usable_cores();
    return count;
}

size_t max_threads() {
    if (serial_depth > 0)
        return 1;
    return current_pool ? current_pool->threads() : hardware_threads();
}

size_t threads_for(size_t work) {
    return std::min(max_threads(), std::max<size_t>(1, work / (parallel_min_work * parallel_thread_chunks)));
}

namespace detail {

bool runs_serially() {
    return max_threads() == 1;
}

void run_chunks(size_t n, size_t grain, FunctionRef<void(size_t, size_t)> body) {
    // Equal chunks of at least `grain`, a few per thread so that uneven ones even out. Any free
    // thread of the arena takes the next chunk, so a loop worth fewer threads than the arena has
    // is cut into one chunk per thread it is worth.
    const size_t most = max_threads();
    const size_t threads = grain > 1 ? threads_for(n / grain * parallel_min_work) : most;
    const size_t chunks =
        threads < most ? threads : balanced_chunks(n, std::min(n / grain, threads * chunks_per_thread), threads);
    if (chunks <= 1) {
        body(0, n);
        return;
    }
    const size_t step = (n + chunks - 1) / chunks;
    pool_here().run((n + step - 1) / step, [&](size_t c) { body(c * step, std::min(n, (c + 1) * step)); });
}

void run_parts(size_t parts, FunctionRef<void(size_t)> body) {
    constexpr size_t most_bound = 64;
    if (parts > most_bound) {
        pool_here().run(parts, body);
        return;
    }
    // Part i goes to the pool's thread i (the caller 0) when that thread comes for a part, so that
    // work cut the same way on every call (a product's slice of its weights) finds its data in
    // that core's cache again. A thread whose part is taken, or that has none, takes the highest
    // part left (the caller is sure to come for part 0). Each of the pool's `parts` turns claims
    // exactly one part, so one is always left for it.
    const uint64_t all = parts == most_bound ? ~uint64_t{0} : (uint64_t{1} << parts) - 1;
    std::atomic<uint64_t> taken{0};
    const auto claim = [&](size_t part) {
        const uint64_t bit = uint64_t{1} << part;
        return (taken.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
    };
    pool_here().run(parts, [&](size_t) {
        size_t part = pool_slot;
        while (part >= parts || !claim(part))
            part = 63 - static_cast<size_t>(__builtin_clzll(all & ~taken.load(std::memory_order_relaxed)));
        body(part);
    });
}

}  // namespace detail

struct ThreadArena::Impl {
    Pool pool;
    explicit Impl(size_t threads) : pool(threads) {}
};

// More threads than cores would only take turns on them: the arena runs at most one per core the
// process may use when it is made.
ThreadArena::ThreadArena(size_t threads) : m_threads(std::min(threads == 0 ? SIZE_MAX : threads, usable_cores())) {
    if (m_threads > 1)
        m_impl = std::make_shared<Impl>(m_threads);
}

ThreadArena::~ThreadArena() = default;

void ThreadArena::execute(FunctionRef<void()> region) const {
    if (!m_impl) {
        SerialScope scope;
        region();
        return;
    }
    if (in_chunk) {
        region();
        return;
    }
    Pool& pool = m_impl->pool;
    const bool nested = current_pool == &pool;
    // A one-thread region around this one does not bound it: this region asked for its threads.
    struct Enter {
        Pool* saved = current_pool;
        size_t saved_depth = serial_depth;
        explicit Enter(Pool* pool) {
            current_pool = pool;
            serial_depth = 0;
        }
        ~Enter() {
            current_pool = saved;
            serial_depth = saved_depth;
        }
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;
    } enter(&pool);
    if (nested) {
        region();
        return;
    }
    // Ended however the region ends, a throw included: the workers stop spinning for it.
    struct Region {
        Pool& pool;
        const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        explicit Region(Pool& p) : pool(p) { pool.begin_region(); }
        ~Region() { pool.end_region(start); }
        Region(const Region&) = delete;
        Region& operator=(const Region&) = delete;
    } running(pool);
    region();
}

void run_with_threads(size_t threads, FunctionRef<void()> region) {
    ThreadArena(threads).execute(region);
}

}  // namespace qx
