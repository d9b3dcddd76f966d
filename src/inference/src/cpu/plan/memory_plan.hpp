#pragma once
// Offsets of intermediate buffers in one arena: buffers whose lifetimes overlap get disjoint
// byte ranges, the others may share memory.

#include <cstddef>
#include <vector>

namespace qx::cpu::plan {

inline constexpr size_t arena_alignment = 64;

struct BufferRequest {
    size_t bytes = 0;
    size_t first_step = 0;  // the step that writes it
    size_t last_step = 0;   // the last step that reads it (first_step when none does)
};

struct MemoryPlan {
    std::vector<size_t> offsets;  // one per request, multiples of arena_alignment
    size_t arena_bytes = 0;
};

// Places the largest buffers first, each into the smallest gap left by the already placed
// buffers it overlaps in time (above them all when no gap fits).
MemoryPlan plan_memory(const std::vector<BufferRequest>& requests);

}  // namespace qx::cpu::plan
