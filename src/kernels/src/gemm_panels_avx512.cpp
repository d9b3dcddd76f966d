// The product's blocks over panels with AVX-512 (panels of 32 columns, blocks of 12 rows: 24 sums
// in registers). gemm.cpp calls in here only where the processor has the instructions.

// GCC 12 takes the undefined passthrough of the AVX-512 max and min for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "gemm_panels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Every function below is compiled for these instructions (clang spells the pragma otherwise).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
#endif

namespace qx::kernels::panels {

namespace {
#include "vector_avx512.inl"

constexpr Kernel kernel = avx512;
// A single row's two chains of sums would wait on the FMA's latency: four more keep both FMA
// units busy.
constexpr bool one_row_in_four_chains = true;

#include "gemm_panels_lanes.inl"
}  // namespace

void block_avx512(const Block& job) {
    run_block(job);
}

}  // namespace qx::kernels::panels

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace qx::kernels::panels {
void block_avx512(const Block&) {}
}  // namespace qx::kernels::panels

#endif
