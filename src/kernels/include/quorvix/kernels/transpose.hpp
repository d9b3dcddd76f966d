#pragma once
// Axis permutation of dense row-major arrays as blocked copies: axes that stay neighbours are
// merged first; when the last axis stays last every row is one copy, otherwise tiles of the two
// axes that swap innermost place keep both reads and writes within a few cache lines. Tiles run
// in parallel.
//
// Instruction sets: any x86-64, portable C++ copies.

#include <cstddef>
#include <vector>

#include "quorvix/base/shape.hpp"

namespace qx::kernels {

// out[c] = in[c permuted]: output axis k is input axis order[k]. Elements of `element_size`
// bytes: 1, 2, 4 or 8 (false for any other size, nothing written).
bool transpose(const void* in, void* out, size_t element_size, const Shape& shape, const std::vector<size_t>& order);

// out[j * ld_out + i] = in[i * ld_in + j] for i < rows, j < cols: a matrix of floats turned over,
// its rows and the result's `ld_in` and `ld_out` floats apart.
void transpose_f32(const float* in, size_t ld_in, size_t rows, size_t cols, float* out, size_t ld_out);

}  // namespace qx::kernels
