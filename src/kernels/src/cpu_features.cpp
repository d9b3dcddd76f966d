#include "quorvix/kernels/cpu_features.hpp"

namespace qx::kernels {

bool has_avx2_fma() {
#if defined(__x86_64__) || defined(__i386__)
    // The compiler's check covers the system's support for the wider registers too.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return supported;
#else
    return false;
#endif
}

}  // namespace qx::kernels
