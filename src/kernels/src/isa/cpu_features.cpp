/*
 * Works out which vector instruction set the kernels may use: what the processor supports, lowered
 * by a cap that starts from the QUORVIX_CPU_ISA environment variable and can be changed at run
 * time. The variable is read once, on first use, and the processor check also runs only once, so
 * later changes to the environment have no effect. Every query goes through cpu_isa(), which
 * returns the lower of the detected set and the current cap.
 */
#include "quorvix/kernels/cpu_features.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qx::kernels {

namespace {

Isa detected() {
#if defined(__x86_64__) || defined(__i386__)
    // The compiler's checks cover the system's support for the wider registers too.
    __builtin_cpu_init();
    // AVX2 counts only together with FMA; a processor with one but not the other stays on the
    // baseline.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
        return Isa::baseline;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
        return Isa::avx512;
    return Isa::avx2;
#else
    return Isa::baseline;
#endif
}

const detail::IsaSetting& setting() {
    static const detail::IsaSetting value = detail::read_setting(std::getenv("QUORVIX_CPU_ISA"));
    return value;
}

// Atomic, so cap_isa can change the cap while other threads call cpu_isa.
std::atomic<Isa>& cap() {
    static std::atomic<Isa> value{setting().isa};
    return value;
}

}  // namespace

Isa cpu_isa() {
    static const Isa found = detected();
    const Isa limit = cap().load(std::memory_order_relaxed);
    // Relies on the Isa order baseline < avx2 < avx512. A cap above what the processor has is
    // ignored, so a cap can lower the result but never raise it.
    return limit < found ? limit : found;
}

bool has_avx2_fma() {
    return cpu_isa() >= Isa::avx2;
}

bool has_avx512() {
    return cpu_isa() >= Isa::avx512;
}

// Tiles need the environment setting to allow them and AVX-512 to be in use under the current cap.
bool tiles_allowed() {
    return setting().tiles && has_avx512();
}

namespace detail {

// No variable, or a value it does not know, means no cap and tiles allowed. Each named set caps at
// that set and turns tiles off.
IsaSetting read_setting(const char* value) {
    if (!value)
        return {Isa::avx512, true};
    if (std::strcmp(value, "baseline") == 0)
        return {Isa::baseline, false};
    if (std::strcmp(value, "avx2") == 0)
        return {Isa::avx2, false};
    if (std::strcmp(value, "avx512") == 0)
        return {Isa::avx512, false};
    return {Isa::avx512, true};  // avx512_amx, or a value not known: everything
}

// Returns the previous cap, so a caller can put it back afterwards.
Isa cap_isa(Isa isa) {
    return cap().exchange(isa);
}

}  // namespace detail

}  // namespace qx::kernels
