#pragma once
// Copies of whole buffers (a request's inputs and results) spread over the threads of the
// enclosing ThreadArena: one core copies about 10 GB/s, several together several times as much,
// so the megabytes of a decoder's key/value cache cost a fraction of a millisecond.

#include <cstddef>
#include <vector>

namespace qx {

struct CopyRegion {
    void* dst;
    const void* src;
    size_t bytes;
};

// Copies every region (no region overlaps another's destination), all regions cut into pieces
// that the threads take in turn; on one thread, or for a few hundred kilobytes, on the caller.
void copy_regions(const std::vector<CopyRegion>& regions);

}  // namespace qx
