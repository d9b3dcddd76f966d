#pragma once
// Copies of whole buffers (a request's inputs and results) spread over the threads of the
// enclosing ThreadArena: one core copies about 10 GB/s, several together several times as much,
// so the megabytes of a decoder's key/value cache cost a fraction of a millisecond.

#include <cstddef>
#include <vector>

namespace qx {

class ThreadArena;

struct CopyRegion {
    void* dst;
    const void* src;
    size_t bytes;
};

// The parts, at most `threads`, that a copy of `bytes` is cut into: equal ranges of the regions
// laid end to end, part i on the arena's thread i (parallel_parts). A step that writes a result
// in the same parts on the same threads leaves each part in the cache of the thread that copies it.
size_t copy_parts(size_t bytes, size_t threads);

// Copies every region (no region overlaps another's destination) in copy_parts(bytes,
// max_threads()) parts.
void copy_regions(const std::vector<CopyRegion>& regions);

// copy_regions on the threads of `threads`; on the caller alone, without entering the arena, when
// there is none, it has one thread, or the regions are too small to engage a second thread (a
// small model's inputs and results, where entering the arena would cost more than the copy).
void copy_regions_on(const ThreadArena* threads, const std::vector<CopyRegion>& regions);

}  // namespace qx
