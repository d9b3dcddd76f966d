// The depthwise strip with AVX2 and FMA: eight channels per vector. conv_depthwise.cpp calls in
// here only where the processor has the instructions.

#include "conv_depthwise.hpp"
#include "scratch.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include "isa/simd_avx2.inl"
#include "isa/simd_vector.inl"

namespace qx::kernels::depthwise {

namespace {
#include "conv_depthwise_lanes.inl"
}  // namespace

void strip_avx2(const StripJob& job) {
    run_strip(job);
}

void planar_avx2(const StripJob& job) {
    run_planar(job);
}

}  // namespace qx::kernels::depthwise

#include "isa/simd_end.inl"

#else

namespace qx::kernels::depthwise {
void strip_avx2(const StripJob&) {}
void planar_avx2(const StripJob&) {}
}  // namespace qx::kernels::depthwise

#endif
