#pragma once
// CPU-time measurement shared by the single-thread kernel benchmarks.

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

// Median seconds per call of fn.
inline double seconds_per_call(const std::function<void()>& fn) {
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
    std::vector<double> samples;
    for (int r = 0; r < 7; ++r) {
        const double t0 = cpu_seconds();
        for (size_t i = 0; i < calls; ++i)
            fn();
        samples.push_back((cpu_seconds() - t0) / calls);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

}  // namespace qx::bench
