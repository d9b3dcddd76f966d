#pragma once
// A short spin before sleeping, for hand-offs between threads that are about to happen.
//
// A thread that sleeps on a condition variable costs its waker a system call and itself a
// scheduler wake-up, tens of microseconds on a busy machine; when the other side answers within
// a few microseconds (a small model's request, the next job of a tight loop), checking a flag
// meanwhile is far cheaper. After a brief busy stretch the spinner yields its core between
// checks, so it never holds up the very thread it waits for when both share one core.

#include <sched.h>

#include <chrono>
#include <thread>

namespace qx {

// The spin that precedes a sleep on a hand-off: long enough to cover one small request.
inline constexpr std::chrono::microseconds handoff_spin{50};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Whether this thread may run on one core only (read once per thread). Then the thread it waits
// for cannot run while it pauses, so it yields at once.
inline bool confined_to_one_core() {
    thread_local const bool one_core = [] {
        cpu_set_t cores;
        return sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) == 1;
    }();
    return one_core;
}

// Checks `ready` until it returns true or `budget` has passed; returns its last answer. Between
// rounds of pauses it yields the core: idle, that returns at once; on a busy machine (or on one
// core, where it yields after every check) it lets the thread it waits for run instead of
// spinning in its way.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::steady_clock::duration budget = handoff_spin) {
    const int pauses_per_yield = confined_to_one_core() ? 0 : 64;  // a few microseconds of pauses
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int i = 0; i < pauses_per_yield; ++i) {
            if (ready())
                return true;
            cpu_relax();
        }
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
}

}  // namespace qx
