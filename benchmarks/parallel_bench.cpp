// What a parallel loop costs beyond its work: loops of near-empty chunks, back to back and
// after serial steps of the caller (the gaps between a model's steps), at several arena sizes;
// loops of 100 us parts after such serial steps inside one region (a model's steps, each waiting
// for the workers to come); and a region entered after its workers went to sleep (an inference
// after a pause), whose first loop of 1 ms parts comes after a serial start of the caller.
//
//   build/dev/benchmarks/quorvix_parallel_bench [threads...]   (default: 2 8)
//
// Prints per loop the wall and process CPU microseconds beyond the caller's serial step, and the
// same for a loop of one part per thread.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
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

// Median wall microseconds a loop of one 100 us part per thread takes beyond its part, after a
// serial step of `gap_us` inside the region that runs it.
double step_after_gap(size_t threads, double gap_us) {
    constexpr double part_us = 100;
    std::vector<double> extra;
    for (int call = 0; call < 201; ++call) {
        serial_step(gap_us);
        const double t0 = qx::bench::wall_seconds();
        qx::parallel_parts(threads, [&](size_t) { serial_step(part_us); });
        extra.push_back((qx::bench::wall_seconds() - t0) * 1e6 - part_us);
    }
    std::nth_element(extra.begin(), extra.begin() + extra.size() / 2, extra.end());
    return extra[extra.size() / 2];
}

// Median wall microseconds a region takes beyond its work, entered 3 ms after the last loop (the
// workers asleep): a serial start of `start_us`, then one part of 1000 us per thread (a region
// of a millisecond or more, as a model's run).
double region_after_sleep(const qx::ThreadArena& arena, double start_us) {
    constexpr double part_us = 1000;
    std::vector<double> extra;
    for (int call = 0; call < 101; ++call) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const double t0 = qx::bench::wall_seconds();
        arena.execute([&] {
            serial_step(start_us);
            qx::parallel_parts(arena.threads(), [&](size_t) { serial_step(part_us); });
        });
        extra.push_back((qx::bench::wall_seconds() - t0) * 1e6 - start_us - part_us);
    }
    std::nth_element(extra.begin(), extra.begin() + extra.size() / 2, extra.end());
    return extra[extra.size() / 2];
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
            for (const double gap : {0.0, 300.0, 1000.0})
                std::printf("step   threads %zu  gap %6.0f us  wall beyond its 100 us parts %7.2f us\n", threads, gap,
                            step_after_gap(threads, gap));
        });
        const qx::ThreadArena arena(threads);
        for (const double start : {0.0, 20.0, 100.0})
            std::printf("region threads %zu  after sleep, start %4.0f us  wall beyond the work %7.2f us\n", threads,
                        start, region_after_sleep(arena, start));
    }
}
