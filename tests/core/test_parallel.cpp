// The parallel loops under the kernels: every index once on any threads, exceptions, limits of
// arenas and of the cores the process may use, workers that sleep and wake, forks.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvix/base/parallel.hpp"
#include "quorvix/base/parallel_copy.hpp"

using namespace qx;

TEST(Parallel, LoopsCoverEveryIndexOnce) {
    for (const auto& [n, grain] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 1}, {7, 3}, {1000, 1}, {100000, 64}, {5, 0}}) {
        std::vector<std::atomic<int>> hits(n);
        parallel_for(n, grain, [&](size_t begin, size_t end) {
            EXPECT_TRUE(begin < end && end <= n);
            EXPECT_TRUE(end - begin >= std::min(std::max<size_t>(grain, 1), n));
            for (size_t i = begin; i < end; ++i)
                ++hits[i];
        });
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(hits[i], 1) << "n " << n << " index " << i;
    }
    std::vector<std::atomic<int>> cells(6 * 9);
    parallel_for_2d(6, 9, [&](size_t i, size_t j) { ++cells[i * 9 + j]; });
    for (auto& c : cells)
        EXPECT_EQ(c, 1);
}

TEST(Parallel, ExceptionsReachTheCaller) {
    EXPECT_THROW(parallel_for(1000, [](size_t i) {
                     if (i == 517)
                         throw std::runtime_error("item 517");
                 }),
                 std::runtime_error);
    EXPECT_THROW(ThreadArena(2).execute([] { throw std::runtime_error("region"); }), std::runtime_error);
    // Every chunk throws: one exception reaches the caller, and the arena's threads run the next
    // loop in full; so does a throw from a loop nested in a chunk.
    ThreadArena(3).execute([] {
        for (int round = 0; round < 20; ++round) {
            EXPECT_THROW(parallel_for(64, [](size_t i) { throw std::out_of_range(std::to_string(i)); }),
                         std::out_of_range);
            EXPECT_THROW(parallel_parts(3, [](size_t) {
                             parallel_for(10, [](size_t) { throw std::domain_error("nested"); });
                         }),
                         std::domain_error);
            std::atomic<size_t> sum{0};
            parallel_for(64, [&](size_t i) { sum += i; });
            ASSERT_EQ(sum, 64u * 63 / 2) << "round " << round;
        }
    });
}

TEST(Parallel, ArenasBoundTheThreads) {
    if (hardware_threads() <= 2)
        GTEST_SKIP() << "needs more than two hardware threads";
    for (const size_t limit : {size_t{1}, size_t{2}, size_t{3}}) {
        std::mutex mutex;
        std::set<std::thread::id> seen;
        size_t inside = 0;
        ThreadArena arena(limit);
        EXPECT_EQ(arena.threads(), limit);
        arena.execute([&] {
            inside = max_threads();
            parallel_for(64, [&](size_t) {
                // Long enough items that idle threads would join if they were allowed.
                volatile double sink = 0;
                for (int k = 0; k < 20000; ++k)
                    sink = sink + std::sqrt(static_cast<double>(k));
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(std::this_thread::get_id());
            });
        });
        EXPECT_EQ(inside, limit);
        EXPECT_LE(seen.size(), limit);
    }
    // A one-thread region runs its loops inline on the caller.
    const auto caller = std::this_thread::get_id();
    run_with_threads(1, [&] {
        parallel_for(1000, [&](size_t) { EXPECT_EQ(std::this_thread::get_id(), caller); });
    });
    EXPECT_EQ(ThreadArena().threads(), hardware_threads());
}

// A thread restricted to two cores (as taskset or a container's cpuset restricts a process) gets
// arenas of at most two threads whatever it asks, and their loops run in full.
TEST(Parallel, ArenasTakeTheThreadsDownToTheUsableCores) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    const size_t before = usable_cores();
    if (before < 2)
        GTEST_SKIP() << "needs two cores";
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++kept;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    EXPECT_EQ(usable_cores(), 2u);
    for (const size_t asked : {size_t{0}, size_t{2}, size_t{8}, size_t{64}}) {
        ThreadArena arena(asked);
        EXPECT_EQ(arena.threads(), 2u) << "asked " << asked;
        std::atomic<size_t> sum{0};
        arena.execute([&] { parallel_for(1000, [&](size_t i) { sum += i; }); });
        EXPECT_EQ(sum, 1000u * 999 / 2) << "asked " << asked;
    }
    EXPECT_EQ(ThreadArena(1).threads(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(usable_cores(), before);
}

// A loop gets as many threads as its chunks of parallel_min_work are worth, and since any free
// thread takes the next chunk, that many chunks; a grain of 1 marks items worth a thread each.
TEST(Parallel, SmallLoopsRunOnTheThreadsTheyAreWorth) {
    if (hardware_threads() <= 2)
        GTEST_SKIP() << "needs more than two hardware threads";
    ThreadArena(8).execute([] {
        EXPECT_EQ(threads_for(0), 1u);
        EXPECT_EQ(threads_for(parallel_min_work * parallel_thread_chunks * 3), 3u);
        EXPECT_EQ(threads_for(size_t{1} << 40), max_threads());
        ASSERT_GT(max_threads(), 2u);
        const size_t grain = 1000;
        struct Case {
            size_t n, grain, expected;
        };
        for (const auto& c : {Case{grain * (2 * parallel_thread_chunks - 1), grain, 1},
                              Case{grain * 2 * parallel_thread_chunks, grain, 2}, Case{3, 1, 3}}) {
            std::atomic<size_t> chunks{0};
            parallel_for(c.n, c.grain, [&](size_t, size_t) { ++chunks; });
            EXPECT_EQ(chunks, c.expected) << c.n << " of grain " << c.grain;
        }
    });
}

TEST(Parallel, PartsRunOnceEachAndNest) {
    for (const size_t threads : {1, 2, 3, 8}) {
        ThreadArena(threads).execute([&] {
            // Up to 64 parts are claimed in one mask, more by the plain counter.
            for (const size_t parts : {0, 1, 2, 3, 7, 8, 13, 64, 65}) {
                SCOPED_TRACE(::testing::Message() << "threads " << threads << " parts " << parts);
                std::vector<std::atomic<int>> hits(parts * 100);
                // Each part runs a loop of its own, as a product inside a parallel region does.
                parallel_parts(parts, [&](size_t part) {
                    parallel_for(100, 7, [&](size_t begin, size_t end) {
                        for (size_t i = begin; i < end; ++i)
                            ++hits[part * 100 + i];
                    });
                });
                for (size_t i = 0; i < hits.size(); ++i)
                    ASSERT_EQ(hits[i], 1) << "index " << i;
            }
            // Parts inside the items of a loop (a product inside a convolution's tiles).
            std::vector<std::atomic<int>> cells(9 * 4);
            parallel_for(9, [&](size_t i) { parallel_parts(4, [&](size_t part) { ++cells[i * 4 + part]; }); });
            for (auto& c : cells)
                ASSERT_EQ(c, 1);
            EXPECT_THROW(parallel_parts(5, [](size_t part) {
                             if (part == 3)
                                 throw std::runtime_error("part 3");
                         }),
                         std::runtime_error);
        });
    }
}

// Parts cut into slices that other threads take over: every slice of every part runs once, parts
// of no slice and of more slices than threads among them.
TEST(Parallel, SlicesTakenOverRunOnceEach) {
    for (const size_t threads : {1, 2, 3, 8}) {
        ThreadArena(threads).execute([&] {
            for (const size_t parts : {1, 2, 3, 8, 13}) {
                SCOPED_TRACE(::testing::Message() << "threads " << threads << " parts " << parts);
                const auto slices = [](size_t part) { return part % 4 == 1 ? 0 : part * 3 + 2; };
                std::vector<std::atomic<int>> hits(parts * (parts * 3 + 2));
                parallel_parts_taken_over(parts, slices, [&](size_t part, size_t slice) {
                    ASSERT_LT(slice, slices(part));
                    ++hits[part * (parts * 3 + 2) + slice];
                });
                for (size_t part = 0; part < parts; ++part)
                    for (size_t slice = 0; slice < parts * 3 + 2; ++slice)
                        ASSERT_EQ(hits[part * (parts * 3 + 2) + slice], slice < slices(part) ? 1 : 0)
                            << "part " << part << " slice " << slice;
            }
        });
    }
}

// Regions of every size around the pieces the threads take (an empty one without memory among
// them, one of megabytes) land whole in their destinations and nothing past them, on one thread
// and on several.
TEST(Parallel, CopiedRegionsMatchTheirSources) {
    const size_t piece = size_t{1} << 14;
    const std::vector<size_t> sizes{1, piece - 1, piece, 0, piece + 1, 3 * piece + 5, 40 * piece + 3, 7,
                                    130 * piece + 13, 5};
    size_t total = 0;
    for (const size_t bytes : sizes)
        total += bytes + 1;  // a guard byte after each destination
    std::vector<unsigned char> source(total), target(total);
    for (size_t i = 0; i < total; ++i)
        source[i] = static_cast<unsigned char>(i * 131 + 7);
    for (const size_t threads : {1, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        std::fill(target.begin(), target.end(), 0xEE);
        std::vector<CopyRegion> regions;
        size_t offset = 0;
        for (const size_t bytes : sizes) {
            regions.push_back(bytes ? CopyRegion{&target[offset], &source[offset], bytes} : CopyRegion{nullptr, nullptr, 0});
            offset += bytes + 1;
        }
        ThreadArena(threads).execute([&] { copy_regions(regions); });
        offset = 0;
        for (const size_t bytes : sizes) {
            for (size_t i = offset; i < offset + bytes; ++i)
                ASSERT_EQ(target[i], source[i]) << "region of " << bytes << " bytes, byte " << i - offset;
            EXPECT_EQ(target[offset + bytes], 0xEE) << "past the region of " << bytes << " bytes";
            offset += bytes + 1;
        }
    }
}

// A loop inside a chunk runs inline on the chunk's thread, as does the region of another arena
// entered there; a one-thread region does not bound an arena entered inside it.
TEST(Parallel, NestedLoopsRunOnTheirChunksThread) {
    ThreadArena(4).execute([] {
        std::atomic<int> strays{0}, bounded{0};
        parallel_for(16, [&](size_t) {
            bounded += max_threads() == 1;
            const auto outer = std::this_thread::get_id();
            const auto same = [&](size_t, size_t) { strays += std::this_thread::get_id() != outer; };
            parallel_for(size_t{1} << 20, 1024, same);
            ThreadArena(2).execute([&] { parallel_for(1000, 1, same); });
        });
        EXPECT_EQ(strays, 0);
        EXPECT_EQ(bounded, 16);
    });
    run_with_threads(1, [] {
        ThreadArena(2).execute([] { EXPECT_EQ(max_threads(), std::min<size_t>(2, hardware_threads())); });
    });
}

// Arenas on several threads at once each run their own loops, and callers sharing one arena (or
// the default pool) take turns: every sum comes out right.
TEST(Parallel, ConcurrentCallersGetTheirOwnResults) {
    ThreadArena shared(3);
    const auto sums = [](size_t salt) {
        for (size_t round = 0; round < 200; ++round) {
            const size_t n = 100 + (round * 37 + salt) % 900;
            std::atomic<size_t> sum{0};
            parallel_for(n, 1, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i)
                    sum += i + salt;
            });
            ASSERT_EQ(sum, n * (n - 1) / 2 + n * salt) << "salt " << salt << " round " << round;
        }
    };
    std::vector<std::thread> callers;
    for (const size_t threads : {1, 2, 8})
        callers.emplace_back([&, threads] { ThreadArena(threads).execute([&] { sums(threads); }); });
    for (size_t salt = 10; salt < 13; ++salt)
        callers.emplace_back([&, salt] { shared.execute([&] { sums(salt); }); });
    for (size_t salt = 20; salt < 22; ++salt)
        callers.emplace_back([&, salt] { sums(salt); });
    for (auto& caller : callers)
        caller.join();
}

// An arena ends its threads whether they spin right after a loop or sleep long after one, and
// whether or not it ever ran a loop.
TEST(Parallel, ArenasEndWhileIdle) {
    for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(2000)}) {
        for (int round = 0; round < 10; ++round) {
            ThreadArena arena(4);
            std::atomic<int> count{0};
            arena.execute([&] { parallel_for(100, [&](size_t) { ++count; }); });
            EXPECT_EQ(count, 100);
            std::this_thread::sleep_for(pause);
        }
    }
    ThreadArena unused(4);
}

// A region entered after its workers went to sleep wakes them ahead of its loops where the region
// before lasted a millisecond or more. Every loop still runs each index once: one needing all the
// threads, few or one chunk, none, loops in a region of the same arena nested in it, loops after
// the workers slept inside the region, and an arena that ends while the workers it woke ahead spin.
TEST(Parallel, LoopsAfterTheWorkersSleptRunInFull) {
    const auto sum_is_right = [](size_t n, size_t grain) {
        std::atomic<size_t> sum{0};
        parallel_for(n, grain, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i)
                sum += i;
        });
        return sum == n * (n - 1) / 2;
    };
    // A region of at least a millisecond whose parts engage every thread.
    const auto long_region = [](const ThreadArena& arena) {
        arena.execute([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1500);
            parallel_parts(arena.threads(), [&](size_t) {
                while (std::chrono::steady_clock::now() < until) {
                }
            });
        });
    };
    struct Case {
        size_t n, grain;
    };
    const std::vector<Case> loops{{100000, 64}, {3, 1}, {1, 1}, {0, 1}, {64, 1}};
    for (const size_t threads : {2, 3, 8}) {
        auto arena = std::make_unique<ThreadArena>(threads);
        for (const Case& loop : loops) {
            SCOPED_TRACE(::testing::Message() << "threads " << threads << " n " << loop.n);
            long_region(*arena);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            bool ok = false;
            arena->execute([&] {
                ok = sum_is_right(loop.n, loop.grain);
                arena->execute([&] { ok = ok && sum_is_right(loop.n + 5, loop.grain); });
                ok = ok && sum_is_right(loop.n, loop.grain);
                // A serial stretch inside the region long enough for the workers to go to sleep
                // (a long step of one thread), then loops again.
                std::this_thread::sleep_for(std::chrono::milliseconds(8));
                ok = ok && sum_is_right(loop.n, loop.grain) && sum_is_right(100000, 64);
            });
            EXPECT_TRUE(ok);
        }
        long_region(*arena);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        arena->execute([] {});
        arena.reset();
    }
}

// A child forked while the parent's pools have workers (which the child lacks) still runs their
// loops, and those of an arena it makes, to the end, and lets go of the parent's arena.
TEST(Parallel, LoopsRunInAForkedChild) {
    auto arena = std::make_unique<ThreadArena>(3);
    const auto sum = [] {
        std::atomic<size_t> total{0};
        parallel_for(1000, [&](size_t i) { total += i; });
        return total.load() == 1000 * 999 / 2;
    };
    ASSERT_TRUE(sum());
    arena->execute([&] { ASSERT_TRUE(sum()); });
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = sum();
        arena->execute([&] { ok = ok && sum(); });
        ThreadArena(2).execute([&] { ok = ok && sum(); });
        arena.reset();
        _exit(ok ? 0 : 1);
    }
    // A child that hangs (joining threads it does not have) fails the test instead of the suite.
    int status = 0;
    pid_t ended = 0;
    for (int tick = 0; tick < 6000 && ended == 0; ++tick) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the forked child hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
