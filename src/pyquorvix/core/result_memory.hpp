#pragma once
// Memory of the large arrays that runs return. A fresh allocation of a few MB comes from pages the
// system maps anew, one fault per page on the first write (a decoder's key/value results: 1,500
// faults and 2-3 ms per run), while a model's results take the same sizes run after run, or grow by
// a little (a decoding loop's cache). So result arrays take their memory from an allocator that
// keeps what a dying large array frees for the next array of its size class, up to a bound; the
// arrays still own their data (numpy's memory handler). The same handler lets an array own a
// request's output memory that the request gave away, until numpy frees it.

#include <pybind11/numpy.h>

#include "quorvix/base/shape.hpp"
#include "quorvix/base/tensor.hpp"

namespace py = pybind11;

namespace Common {

// A new C-contiguous array of `shape` that owns its data, from memory kept for reuse if large.
py::array new_result_array(const py::dtype& dtype, const qx::Shape& shape);

// An array that owns the memory of `tensor` (dense, of whole bytes, 64 KB or more) as a result
// array owns its data: numpy frees or resizes it as it does any array of its own, and freeing it
// lets go of the tensor, whose block then serves the request that gave it.
py::array result_array_over(qx::Tensor tensor);

}  // namespace Common
