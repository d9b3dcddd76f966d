// The 1x1 tile with AVX-512: sixteen positions per vector. conv_pointwise.cpp calls in here only
// where the processor has the instructions.

#include "conv_pointwise.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <utility>

#include "isa/simd_avx512.inl"
#include "isa/simd_vector.inl"

namespace qx::kernels::pointwise {

namespace {
#include "conv_pointwise_lanes.inl"
}  // namespace

void tile_avx512(const TileJob& job) {
    run_tile(job);
}

}  // namespace qx::kernels::pointwise

#include "isa/simd_end.inl"

#else

namespace qx::kernels::pointwise {
void tile_avx512(const TileJob&) {}
}  // namespace qx::kernels::pointwise

#endif
