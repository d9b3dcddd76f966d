#include "quorvix/base/parallel_copy.hpp"

#include <algorithm>
#include <cstring>

#include "quorvix/base/parallel.hpp"

namespace qx {

namespace {

// Bytes per piece: small enough to share a few regions evenly among the threads, large enough
// that a piece's copy costs far more than taking it.
constexpr size_t piece_bytes = size_t{1} << 14;

// Whether the regions are too few bytes to engage a second thread.
bool copied_alone(const std::vector<CopyRegion>& regions) {
    size_t bytes = 0;
    for (const CopyRegion& region : regions)
        bytes += region.bytes;
    // A copied float is one elementary operation of the parallel loops' rule.
    return bytes / sizeof(float) < parallel_thread_chunks * parallel_min_work;
}

}  // namespace

void copy_regions(const std::vector<CopyRegion>& regions) {
    // first[r]: the index of region r's first piece; pieces are numbered over all regions.
    std::vector<size_t> first(regions.size() + 1, 0);
    for (size_t r = 0; r < regions.size(); ++r)
        first[r + 1] = first[r] + (regions[r].bytes + piece_bytes - 1) / piece_bytes;
    // A copied float is one elementary operation of the parallel loops' rule.
    parallel_for(first.back(), grain_for(piece_bytes / sizeof(float)), [&](size_t begin, size_t end) {
        size_t r = static_cast<size_t>(std::upper_bound(first.begin(), first.end(), begin) - first.begin()) - 1;
        for (size_t piece = begin; piece < end; ++r) {
            // The pieces [piece, last) of region r in one copy.
            const size_t last = std::min(end, first[r + 1]);
            const CopyRegion& region = regions[r];
            const size_t from = (piece - first[r]) * piece_bytes;
            const size_t to = std::min(region.bytes, (last - first[r]) * piece_bytes);
            if (to > from)  // an empty region may have no memory at all
                std::memcpy(static_cast<char*>(region.dst) + from, static_cast<const char*>(region.src) + from,
                            to - from);
            piece = last;
        }
    });
}

void copy_regions_on(const ThreadArena* threads, const std::vector<CopyRegion>& regions) {
    if (threads && threads->threads() > 1 && !copied_alone(regions)) {
        threads->execute([&regions] { copy_regions(regions); });
        return;
    }
    for (const CopyRegion& region : regions)
        if (region.bytes)  // an empty region may have no memory at all
            std::memcpy(region.dst, region.src, region.bytes);
}

}  // namespace qx
