#pragma once
// Concatenation as runs of memory copies, in parallel for large outputs.
//
// Instruction sets: any x86-64 (the copies are the C library's).

#include <cstddef>
#include <vector>

#include "quorvix/base/tensor.hpp"

namespace qx::kernels {

// Joins dense `inputs` of one element type along `axis` into `out` (already shaped), as
// reference::concat does; false, nothing written, for element types smaller than a byte and
// strings, or inputs that are not dense.
bool concat(const std::vector<Tensor>& inputs, Tensor& out, size_t axis);

}  // namespace qx::kernels
