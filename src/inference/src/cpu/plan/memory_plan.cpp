/*
 * Assigns each intermediate buffer an offset in one arena by greedy placement. Requests are
 * visited largest first, and each goes into the smallest gap left by the already placed buffers
 * whose step ranges overlap its own, or above them all. Zero-byte requests keep offset 0 and take
 * no space. The arena size is the highest end any placed buffer reaches.
 */
#include "memory_plan.hpp"

#include <algorithm>
#include <numeric>

namespace qx::cpu::plan {

namespace {

// Rounds up to a multiple of 64: 100 gives 128, 64 stays 64, and 0 stays 0.
size_t align_up(size_t bytes) {
    return (bytes + arena_alignment - 1) / arena_alignment * arena_alignment;
}

// Step ranges are inclusive, so a buffer last read at step 3 and one first written at step 3
// overlap and never share bytes.
bool overlap_in_time(const BufferRequest& a, const BufferRequest& b) {
    return a.first_step <= b.last_step && b.first_step <= a.last_step;
}

struct Range {
    size_t begin, end;
};

// The offset of the smallest gap of `bytes` between `taken` ranges (sorted by begin).
size_t best_fit(std::vector<Range>& taken, size_t bytes) {
    // Gaps are measured from a cursor at the furthest end seen so far, so overlapping or nested
    // taken ranges never yield a false gap. With taken {0,128} and {256,512} and 64 bytes, the gap
    // at 128 (128 bytes wide) is chosen; with no fitting gap the result is 512, above all.
    std::sort(taken.begin(), taken.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    size_t best = 0, best_gap = 0, cursor = 0;
    bool found = false;
    for (const Range& range : taken) {
        if (range.begin > cursor) {
            const size_t gap = range.begin - cursor;
            if (gap >= bytes && (!found || gap < best_gap)) {
                best = cursor;
                best_gap = gap;
                found = true;
            }
        }
        cursor = std::max(cursor, range.end);
    }
    return found ? best : cursor;
}

}  // namespace

MemoryPlan plan_memory(const std::vector<BufferRequest>& requests) {
    std::vector<size_t> order(requests.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // A stable sort keeps equal-sized requests in input order, so the same requests always give
    // the same plan.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return requests[a].bytes > requests[b].bytes; });

    MemoryPlan plan;
    plan.offsets.assign(requests.size(), 0);
    std::vector<size_t> placed;
    std::vector<Range> taken;
    for (const size_t index : order) {
        const size_t bytes = align_up(requests[index].bytes);
        if (bytes == 0)
            continue;
        taken.clear();
        for (const size_t other : placed)
            if (overlap_in_time(requests[index], requests[other]))
                taken.push_back({plan.offsets[other], plan.offsets[other] + align_up(requests[other].bytes)});
        plan.offsets[index] = best_fit(taken, bytes);
        plan.arena_bytes = std::max(plan.arena_bytes, plan.offsets[index] + bytes);
        placed.push_back(index);
    }
    return plan;
}

}  // namespace qx::cpu::plan
