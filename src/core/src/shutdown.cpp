#include "quorvix/core/shutdown.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace qx {
namespace {

struct ReleaseList {
    std::mutex mutex;
    std::vector<std::function<void()>> functions;
};

ReleaseList& release_list() {
    static ReleaseList list;
    return list;
}

}  // namespace

void shutdown() {
    std::vector<std::function<void()>> functions;
    {
        std::lock_guard<std::mutex> lock(release_list().mutex);
        functions.swap(release_list().functions);
    }
    // Outside the lock: a release function may register again or call into other parts.
    for (auto it = functions.rbegin(); it != functions.rend(); ++it)
        (*it)();
}

namespace detail {
void on_shutdown(std::function<void()> release) {
    std::lock_guard<std::mutex> lock(release_list().mutex);
    release_list().functions.push_back(std::move(release));
}
}  // namespace detail

}  // namespace qx
