// The depthwise strip with AVX-512: sixteen channels per vector. conv_depthwise.cpp calls in
// here only where the processor has the instructions.

#include "conv_depthwise.hpp"
#include "scratch.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include "isa/simd_avx512.inl"
#include "isa/simd_vector.inl"

namespace qx::kernels::depthwise {

namespace {
// The primitives of the stride-2 form of conv_depthwise_lanes.inl. The even and odd floats of a
// and b, in order:
inline void split_columns(vf a, vf b, vf& even, vf& odd) {
    even = _mm512_permutex2var_ps(a, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), b);
    odd = _mm512_permutex2var_ps(a, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), b);
}
// The lanes of floats [c, c + lanes) that lie in [0, width), and a load of those alone (the others
// are not read).
using Cols = __mmask16;
inline Cols cols(int64_t c, int64_t width) {
    const auto lo = static_cast<size_t>(std::clamp<int64_t>(-c, 0, lanes));
    const auto hi = static_cast<size_t>(std::clamp<int64_t>(width - c, 0, lanes));
    return static_cast<Cols>(first(hi) & ~first(lo));
}
inline vf vload_cols(const float* p, Cols mask) {
    return _mm512_maskz_loadu_ps(mask, p);
}

#define QX_DEPTHWISE_FROM_PLANES
#include "conv_depthwise_lanes.inl"
#undef QX_DEPTHWISE_FROM_PLANES
}  // namespace

void strip_avx512(const StripJob& job) {
    run_strip(job);
}

void planar_avx512(const StripJob& job) {
    run_planar(job);
}

void strided_avx512(const StripJob& job) {
    run_strided(job);
}

void phased_avx512(const StripJob& job) {
    run_phased(job);
}

void square_avx512(const StripJob& job) {
    run_square(job);
}

}  // namespace qx::kernels::depthwise

#include "isa/simd_end.inl"

#else

namespace qx::kernels::depthwise {
void strip_avx512(const StripJob&) {}
void planar_avx512(const StripJob&) {}
void strided_avx512(const StripJob&) {}
void phased_avx512(const StripJob&) {}
void square_avx512(const StripJob&) {}
}  // namespace qx::kernels::depthwise

#endif
