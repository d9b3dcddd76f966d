#pragma once
// Concatenation and its inverse, splitting, as runs of memory copies, in parallel for large tensors.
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

// Cuts a dense `in` along `axis` into `outputs` (already shaped, dense, in order), as
// reference::split does. False, nothing written, for element types concat does not take, or a
// strided `in`.
bool split(const Tensor& in, std::vector<Tensor>& outputs, size_t axis);

// Whether concat and split take values of `type`: whole bytes, not strings.
bool concat_takes(const element::Type& type);

}  // namespace qx::kernels
