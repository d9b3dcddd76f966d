// The depthwise strip with AVX-512: sixteen channels per vector. conv_depthwise.cpp calls in
// here only where the processor has the instructions.

// GCC 12 takes the undefined passthrough of the AVX-512 max and min for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdint>

#include "conv_depthwise.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Every function below is compiled for these instructions (clang spells the pragma otherwise).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
#endif

namespace qx::kernels::depthwise {

namespace {
#include "vector_avx512.inl"
#include "conv_depthwise_lanes.inl"
}  // namespace

void strip_avx512(const StripJob& job) {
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
void strip_avx512(const StripJob&) {}
}  // namespace qx::kernels::depthwise

#endif
