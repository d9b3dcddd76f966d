// The depthwise strip with AVX2 and FMA: eight channels per vector. conv_depthwise.cpp calls in
// here only where the processor has the instructions.

#include <algorithm>
#include <cstdint>

#include "conv_depthwise.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Every function below is compiled for these instructions (clang spells the pragma otherwise).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace qx::kernels::depthwise {

namespace {
#include "vector_avx2.inl"
#include "conv_depthwise_lanes.inl"
}  // namespace

void strip_avx2(const StripJob& job) {
    run_strip(job);
}

}  // namespace qx::kernels::depthwise

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace qx::kernels::depthwise {
void strip_avx2(const StripJob&) {}
}  // namespace qx::kernels::depthwise

#endif
