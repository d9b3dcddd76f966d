#pragma once
// CPU-time measurement shared by the kernel benchmarks: medians of the process's CPU time (one
// thread), or of wall and CPU time together (several threads).

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

namespace qx::bench {

// The process's CPU time in seconds.
inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Times {
    double wall = 0, cpu = 0;  // seconds per call, medians of each
};

// Median wall and CPU seconds per call of fn, over seven repeats of enough calls to last 50 ms
// of CPU time.
inline Times times_per_call(const std::function<void()>& fn) {
    fn();
    size_t calls = 1;
    for (;;) {
        const double t0 = cpu_seconds();
        for (size_t i = 0; i < calls; ++i)
            fn();
        if (cpu_seconds() - t0 > 0.05)
            break;
        calls *= 2;
    }
    std::vector<double> wall, cpu;
    for (int r = 0; r < 7; ++r) {
        const double w0 = wall_seconds(), c0 = cpu_seconds();
        for (size_t i = 0; i < calls; ++i)
            fn();
        cpu.push_back((cpu_seconds() - c0) / static_cast<double>(calls));
        wall.push_back((wall_seconds() - w0) / static_cast<double>(calls));
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// Median CPU seconds per call of fn.
inline double seconds_per_call(const std::function<void()>& fn) {
    return times_per_call(fn).cpu;
}

}  // namespace qx::bench
