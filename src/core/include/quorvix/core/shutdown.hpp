#pragma once
// Releasing what the library keeps for the life of the process, for programs that must unload
// it before they end (the library loaded with dlopen by a plugin host, for example).

#include <functional>

namespace qx {

// Runs the release functions registered so far, the newest first, each once, and forgets them.
// Parts of the library used afterwards build their state again on first use.
void shutdown();

namespace detail {
// Registers a function that releases one static-duration object of the library.
void on_shutdown(std::function<void()> release);
}  // namespace detail

}  // namespace qx
