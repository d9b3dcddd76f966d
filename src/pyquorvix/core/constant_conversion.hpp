#pragma once
// Numpy arrays to and from graph constants, by the sharing and dtype rules of tensor_conversion.

#include <cstdint>
#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace qx {
class Tensor;
template <class T>
class SharedBuffer;
namespace op::v0 {
class Constant;
}
}  // namespace qx

namespace py = pybind11;

namespace Common {

// --- numpy arrays to and from constants ---------------------------------------------------
// A copied constant owns its values whatever the array's layout. A shared constant uses the
// array's memory (C-contiguous, writeable, native byte order, not strings) through a buffer
// that holds the array and drops it under the GIL, on whatever thread lets the buffer go.

// A new constant owning a copy of the array's elements (strings as string objects).
qx::op::v0::Constant copy_array_into_new_constant(py::array array);
// A constant over the array's memory.
qx::op::v0::Constant wrap_array_as_constant(const py::array& array);
// The array's memory as a constant's buffer, holding the array.
std::shared_ptr<qx::SharedBuffer<py::array>> make_shared_array_buffer(py::array array);
// A constant owning a copy of the tensor's elements.
qx::op::v0::Constant copy_tensor_into_new_constant(const qx::Tensor& tensor);
// A constant over the tensor's memory, which it keeps alive.
qx::op::v0::Constant wrap_tensor_as_constant(const qx::Tensor& tensor);

// The constant's data in its own dtype (packed types as their flat bytes, strings as a
// fixed-width bytes array, which is always a copy): a new array, or a read-only view whose base
// is a new Python Constant sharing the data.
py::array copy_constant_to_array(const qx::op::v0::Constant& constant);
py::array view_constant_as_array(const qx::op::v0::Constant& constant);
// Every value converted to `dtype`, in the constant's shape: numpy's own float64, float32,
// float16, int64 ... uint8 and bool dtype objects (compared by identity); for string constants
// also bytes or unicode dtypes. Any other dtype raises "Constant cannot be casted to specified
// dtype!".
py::array convert_constant_to_array(const qx::op::v0::Constant& constant, const py::dtype& dtype);

// `num_elements` values of the constant (-1: all) converted to T by the core's element
// conversion (packed types unpacked). Instances: char (truth bytes), int8_t ... uint64_t,
// float, double and qx::float16.
template <class T>
std::vector<T> read_constant_values(const qx::op::v0::Constant& constant, int64_t num_elements = -1);

}  // namespace Common
