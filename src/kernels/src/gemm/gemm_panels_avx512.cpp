// The product's blocks over panels with AVX-512 (panels of 32 columns, blocks of 12 rows: 24 sums
// in registers; a stream of up to 4 rows takes two panels, 16 sums, and reads the rows in A).
// gemm.cpp calls in here only where the processor has the instructions.

#include <utility>

#include "gemm_panels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include "isa/simd_avx512.inl"
#include "isa/simd_vector.inl"

namespace qx::kernels::panels {

namespace {

constexpr Kernel kernel = avx512;
// A single row's two chains of sums would wait on the FMA's latency: four keep both FMA units
// busy.
constexpr bool one_row_in_four_chains = true;

#include "gemm_panels_lanes.inl"

}  // namespace

void block_avx512(const Block& job) {
    run_block(job);
}

void stream_avx512(const Block& job) {
    run_stream(job);
}

}  // namespace qx::kernels::panels

#include "isa/simd_end.inl"

#else

namespace qx::kernels::panels {
void block_avx512(const Block&) {}
void stream_avx512(const Block&) {}
}  // namespace qx::kernels::panels

#endif
