#pragma once
// Kernels of the operations that only move elements (reshape, transpose, concat, split, gather,
// broadcast, tile, slice, pad). They copy whole elements of any element type: byte-sized ones as
// 1-, 2-, 4- or 8-byte words, strings as std::string, and packed sub-byte ones are unpacked to one
// code per byte, moved, and packed again. Inputs may have any strides (a region of another
// tensor is copied dense first); outputs are dense tensors of their final type and shape.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvix/base/shape.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::reference {

// The tensor itself when its elements are dense, else a dense copy.
Tensor dense(const Tensor& tensor);

// Element strides of a dense row-major shape.
std::vector<size_t> row_major_strides(const Shape& shape);

// Copies every element of `in` into `out`, which has as many elements of the same type.
void copy_elements(const Tensor& in, Tensor& out);

// Each element of `out` at coordinate c takes the input element with the flat index
// base + offsets[0][c[0]] + ... + offsets[r-1][c[r-1]], or `fill` when any of these entries is
// negative. offsets[k] has out.shape[k] entries. `fill` is a one-element tensor of the same
// type; an empty handle fills with zeros (empty strings). This one walk serves transpose,
// broadcast, tile, slice and pad: they differ only in the offsets.
void copy_by_axis_offsets(const Tensor& in,
                          Tensor& out,
                          const std::vector<std::vector<int64_t>>& offsets,
                          const Tensor& fill = {},
                          int64_t base = 0);

// Joins `inputs` along `axis` into `out`.
void concat(const std::vector<Tensor>& inputs, Tensor& out, size_t axis);

// Cuts `in` along `axis` into consecutive pieces, the outputs in order (already shaped).
void split(const Tensor& in, std::vector<Tensor>& outputs, size_t axis);

// Gather of slices along `axis`: data is [batch..., outer..., axis_length, inner...] with
// `batch_dims` batch axes, `indices` holds batch * count entries (count per batch), and out is
// [batch..., outer..., count..., inner...]. An index outside [0, axis_length) gives zeros.
void gather(const Tensor& data,
            const std::vector<int64_t>& indices,
            Tensor& out,
            size_t axis,
            size_t batch_dims);

}  // namespace qx::reference
