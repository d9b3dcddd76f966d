/*
 * Refuses requests of 64 MiB or more that exceed the available memory plus free swap reported by
 * /proc/meminfo, throwing OutOfMemory with both byte counts. Smaller requests never read the file.
 */
#include "quorvix/base/memory_guard.hpp"

#include <fstream>
#include <sstream>

namespace qx {

namespace {

constexpr size_t checked_from = size_t{64} << 20;

// MemAvailable + SwapFree from /proc/meminfo, in bytes; 0 when unknown.
size_t memory_left() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    size_t kib = 0, total = 0;
    std::string unit;
    while (meminfo >> key >> kib) {
        // Discards the rest of each line (the unit) so that the next read starts at a key.
        std::getline(meminfo, unit);
        if (key == "MemAvailable:" || key == "SwapFree:")
            total += kib;
    }
    return total * 1024;
}

}  // namespace

void ensure_memory_for(size_t bytes) {
    if (bytes < checked_from)
        return;
    const size_t left = memory_left();
    // A zero total means the file was unreadable or lacked both keys, and then the request passes.
    if (left != 0 && bytes > left) {
        std::ostringstream message;
        message << "Cannot allocate " << bytes << " bytes: the system has " << left << " bytes left";
        throw OutOfMemory(message.str());
    }
}

}  // namespace qx
