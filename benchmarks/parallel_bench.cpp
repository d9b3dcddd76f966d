// What a parallel loop costs beyond its work: loops of near-empty chunks, back to back and
// after serial steps of the caller (the gaps between a model's steps), at several arena sizes.
//
//   build/dev/benchmarks/quorvix_parallel_bench [threads...]   (default: 2 8)
//
// Prints per loop the wall and process CPU microseconds beyond the caller's serial step, and the
// same for a loop of one part per thread.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_timing.hpp"
#include "quorvix/base/parallel.hpp"

namespace {

// Keeps the caller busy for `us` microseconds without a system call.
void serial_step(double us) {
    const double until = qx::bench::wall_seconds() + us * 1e-6;
    while (qx::bench::wall_seconds() < until) {
    }
}

void report(const char* what, size_t threads, double gap_us, const qx::bench::Times& times) {
    std::printf("%-6s threads %zu  gap %6.0f us  wall %7.2f us  cpu %7.2f us\n", what, threads, gap_us,
                times.wall * 1e6 - gap_us, times.cpu * 1e6 - gap_us);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> thread_counts;
    for (int i = 1; i < argc; ++i)
        thread_counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (thread_counts.empty())
        thread_counts = {2, 8};
    for (const size_t threads : thread_counts) {
        qx::ThreadArena(threads).execute([threads] {
            for (const double gap : {0.0, 20.0, 200.0, 2000.0}) {
                const auto loop = qx::bench::times_per_call([&] {
                    serial_step(gap);
                    qx::parallel_for(threads * 4, [](size_t i) { asm volatile("" : : "r"(i)); });
                });
                report("loop", threads, gap, loop);
                const auto parts = qx::bench::times_per_call([&] {
                    serial_step(gap);
                    qx::parallel_parts(threads, [](size_t part) { asm volatile("" : : "r"(part)); });
                });
                report("parts", threads, gap, parts);
            }
        });
    }
}
