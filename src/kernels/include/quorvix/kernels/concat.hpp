#pragma once
// Concatenation as runs of memory copies, in parallel for large outputs.
//
// Instruction sets: any x86-64 (the copies are the C library's).

#include <cstddef>
#include <vector>

#include "quorvix/base/tensor.hpp"

namespace qx::kernels {

// Joins `inputs` of one element type along `axis` into `out` (already shaped), as
// reference::concat does; inputs may be strided where their last axis is dense (copied row by
// row). False, nothing written, for element types smaller than a byte and strings, or inputs of
// other strides.
bool concat(const std::vector<Tensor>& inputs, Tensor& out, size_t axis);

// Whether concat takes values of `type`: whole bytes, not strings.
bool concat_takes(const element::Type& type);

}  // namespace qx::kernels
