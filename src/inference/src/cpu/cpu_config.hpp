#pragma once
// The CPU device's settings: the writable properties with their typed values, and what they
// resolve to (streams, threads, the number of requests worth running at once).

#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/runtime/properties.hpp"

namespace qx::cpu {

class CpuConfig {
public:
    // Applies `properties` (typed values or their text). qx::Exception naming the key for a key
    // the CPU device does not take (unknown, read-only, of another device) or a value it cannot
    // read; nothing is applied then.
    void set(const AnyMap& properties);

    // Whether `name` is a writable key of the device.
    static bool is_writable(const std::string& name);
    static std::vector<std::string> writable_names();
    // The value of a writable key; NUM_STREAMS and INFERENCE_NUM_THREADS as resolved.
    Any get(const std::string& name) const;
    // The keys set explicitly, with their values (what an exported model keeps).
    const AnyMap& explicit_values() const { return m_values; }

    bool profiling() const;
    size_t streams() const;
    size_t threads_per_stream() const;
    uint32_t optimal_requests() const;

    // Throws the error for a key the device cannot set: read-only when `known_read_only`, of
    // another device, or unknown. `owner` names what refuses ("CPU device", ...).
    [[noreturn]] static void refuse(const std::string& name, bool known_read_only, const std::string& owner);

private:
    AnyMap m_values;
};

}  // namespace qx::cpu
