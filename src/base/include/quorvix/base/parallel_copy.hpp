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

// Copies every region (no region overlaps another's destination), all regions cut into pieces
// that the threads take in turn; on one thread, or for a few hundred kilobytes, on the caller.
void copy_regions(const std::vector<CopyRegion>& regions);

// copy_regions on the threads of `threads`; on the caller alone, without entering the arena, when
// there is none, it has one thread, or the regions are too small to engage a second thread (a
// small model's inputs and results, where entering the arena would cost more than the copy).
void copy_regions_on(const ThreadArena* threads, const std::vector<CopyRegion>& regions);

}  // namespace qx
