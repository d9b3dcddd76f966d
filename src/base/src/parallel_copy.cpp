#include "quorvix/base/parallel_copy.hpp"

#include <algorithm>
#include <cstring>

#include "quorvix/base/parallel.hpp"

namespace qx {

namespace {

size_t total_bytes(const std::vector<CopyRegion>& regions) {
    size_t bytes = 0;
    for (const CopyRegion& region : regions)
        bytes += region.bytes;
    return bytes;
}

// Bytes [from, to) of the regions laid end to end.
void copy_span(const std::vector<CopyRegion>& regions, size_t from, size_t to) {
    size_t start = 0;
    for (const CopyRegion& region : regions) {
        const size_t begin = std::max(from, start), end = std::min(to, start + region.bytes);
        if (begin < end)
            std::memcpy(static_cast<char*>(region.dst) + (begin - start),
                        static_cast<const char*>(region.src) + (begin - start), end - begin);
        start += region.bytes;
        if (start >= to)
            return;
    }
}

}  // namespace

size_t copy_parts(size_t bytes, size_t threads) {
    // A copied float is one elementary operation of the parallel loops' rule: a thread per 256 KB.
    return std::clamp<size_t>(bytes / sizeof(float) / (parallel_thread_chunks * parallel_min_work), 1, threads);
}

void copy_regions(const std::vector<CopyRegion>& regions) {
    const size_t bytes = total_bytes(regions), parts = copy_parts(bytes, max_threads());
    // Part boundaries on whole cache lines of the regions laid end to end.
    const auto bound = [&](size_t part) { return part == parts ? bytes : bytes / parts * part / 64 * 64; };
    parallel_parts(parts, [&](size_t part) { copy_span(regions, bound(part), bound(part + 1)); });
}

void copy_regions_on(const ThreadArena* threads, const std::vector<CopyRegion>& regions) {
    if (threads && copy_parts(total_bytes(regions), threads->threads()) > 1) {
        threads->execute([&regions] { copy_regions(regions); });
        return;
    }
    for (const CopyRegion& region : regions)
        if (region.bytes)  // an empty region may have no memory at all
            std::memcpy(region.dst, region.src, region.bytes);
}

}  // namespace qx
