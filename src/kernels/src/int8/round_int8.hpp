#pragma once
// Rounding for the int8 path's requantization, and the attribute that compiles its loops twice.

namespace qx::kernels::int8 {

// The element-wise loops of the int8 path (requantization, depthwise sums, residual sums) in two
// forms the loader chooses between by the processor: AVX2 and the baseline. Both compute the same
// values (no fused multiply-adds in either), so the instruction-set cap need not reach them.
// Clones rather than per-set units (<family>_avx2.cpp): these are plain loops the compiler
// vectorises, one source for both forms and no dispatch of ours; a unit would copy each loop into
// the set's region and add a choice at every call for the same code.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QX_INT8_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define QX_INT8_LOOP
#endif

// x rounded half to even, for |x| < 2^22: adding 1.5 x 2^23 leaves no fraction bits, and the
// processor rounds that sum to nearest even (std::nearbyint is a library call on baseline x86-64,
// and does not vectorise).
inline float round_half_even(float x) {
    constexpr float shift = 12582912.0f;
    return (x + shift) - shift;
}

}  // namespace qx::kernels::int8
