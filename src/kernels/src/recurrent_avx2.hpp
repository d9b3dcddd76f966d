#pragma once
// The logistic function and tanh over float arrays in eight AVX2 lanes, for the gates of the
// recurrent kernel: math.hpp's formulas with fused multiply-adds. Call only where
// has_avx2_fma() holds.

#include <cstddef>

namespace qx::kernels::recurrent_avx2 {

void sigmoid(float* x, size_t n);
void tanh(float* x, size_t n);

}  // namespace qx::kernels::recurrent_avx2
