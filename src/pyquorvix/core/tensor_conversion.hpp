#pragma once
// The one home of the rules between numpy arrays and tensors: which numpy dtype is which element
// type, which arrays a tensor may share, and how the others are copied. Every path that turns an
// array into a tensor (Tensor's constructors, inference inputs, constants) asks this unit.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "quorvix/base/element_type.hpp"
#include "quorvix/core/node_output.hpp"

namespace qx {
class Shape;
class Strides;
class Tensor;
}  // namespace qx

namespace py = pybind11;

namespace Common {

namespace type_helpers {

// numpy dtype -> element type (bytes and unicode kinds give string).
qx::element::Type get_qx_type(const py::dtype& dtype);
// The same, `dynamic` for a dtype without an element type instead of an error.
qx::element::Type known_type_of(const py::dtype& dtype);
qx::element::Type get_qx_type(const py::array& array);

// element type -> numpy dtype; std::out_of_range "invalid map<K, T> key" for `dynamic`.
py::dtype dtype_of_element_type(const qx::element::Type& type);

// The table behind dtype_of_element_type. Its at() fails with the same text, so callers that
// look entries up themselves report a type without a dtype as dtype_of_element_type does.
class DtypeTable : public std::map<qx::element::Type, py::dtype> {
public:
    const py::dtype& at(const qx::element::Type& type) const;
};

const DtypeTable& element_type_dtype_table();

}  // namespace type_helpers

// --- the sharing rule ------------------------------------------------------------------------
// Copy mode takes any array whose dtype maps to an element type. Share mode builds the tensor (or
// constant) over the array's own memory: only C-contiguous, non-string arrays in native byte
// order qualify, writeable ones for tensors, and the tensor holds the array (released under the
// GIL) while the memory is in use.

// The array's dimensions as a shape.
qx::Shape shape_of(const py::array& array);

// Whether the array's bytes can serve a tensor or constant as they are: C-contiguous, native
// byte order, not strings (writeability is the caller's to check).
bool array_is_shareable(const py::array& array);
// qx::Exception "SHARED MEMORY MODE FOR THIS <object> IS NOT APPLICABLE! ..." naming the first
// rule the array breaks; `object` is "TENSOR" or "CONSTANT".
void check_shareable(const py::array& array, const char* object);
// The array's elements in row-major order and native byte order: the array itself when it is
// so already, else numpy's copy (16-bit floats as their bit patterns).
py::array dense_native_array(py::array array, const qx::element::Type& type);
// The numpy dtype that holds exactly the values of `type` (bool, float16/32/64, the 8- to 64-bit
// integers); none for types without a dtype of their own (bf16, f8, packed types, strings).
std::optional<py::dtype> value_dtype_of(const qx::element::Type& type);

// --- numpy arrays to tensors ---------------------------------------------------------------

// One inference input as a tensor of `type`: a Tensor or RemoteTensor as it is; anything else as
// a numpy array (numpy.array of it unless it is one), converted to value_dtype_of(type) when
// there is one and the array's dtype differs. The tensor uses the array's memory when `share` and
// the array is shareable and writeable; else it owns a copy.
qx::Tensor tensor_from_py_input(const py::handle& value, const qx::element::Type& type, bool share);
// The numpy array tensor_from_py_input makes of a value that is not a Tensor or RemoteTensor.
py::array py_input_array(const py::handle& value, const qx::element::Type& type);
// A new tensor of a dense array's element type and shape, its elements not written: the array's
// bytes are to be copied into it as they lie.
qx::Tensor tensor_for_dense_array(const py::array& array);
// Whether the array's bytes may be copied into `tensor` as they lie: the array is dense in native
// order and has the tensor's element type and shape, and the tensor is dense.
bool dense_array_fits(const py::array& array, const qx::Tensor& tensor);

// A new tensor owning a copy of the array's elements.
qx::Tensor copy_array_into_new_tensor(py::array array);
// The array's memory as a tensor of the array's element type and shape.
qx::Tensor wrap_array_as_tensor(const py::array& array);
// The array's memory as a tensor of `shape` and `type` (dynamic: the array's own type); the
// array must hold at least the bytes such a tensor addresses.
qx::Tensor wrap_array_as_tensor_of(const py::array& array,
                                   const qx::Shape& shape,
                                   const qx::element::Type& type);

// A tensor over the array's memory with the port's element type and shape (the array's own shape
// where the port's is not static). Warns when the types differ or the array holds more elements.
qx::Tensor wrap_array_as_port_tensor(const py::array& array, const qx::Output<const qx::Node>& port);

// A new tensor with the port's element type and shape; dynamic dimensions are 0.
qx::Tensor tensor_for_port(const qx::Output<const qx::Node>& port);
// Replaces the strings of a string tensor by those of an array of kind S (bytes) or U
// (unicode, stored as UTF-8), trailing zero bytes removed; element counts must be equal.
void fill_string_tensor_from_array(qx::Tensor& tensor, const py::array& array);
// A new C-contiguous copy of the array with the same elements, in the dtype the copy paths
// write for `type`.
py::array as_contiguous_array(const py::array& array, const qx::element::Type& type);
// The qx::Tensor held by a Python Tensor; TypeError for any other object.
qx::Tensor& cast_to_tensor(const py::handle& obj);

// --- numpy arrays from tensors (and, through the data builders, from constants) --------------

// The tensor's elements as numpy sees them: shared, a writeable view whose base is a new Python
// Tensor holding the memory; else a copy. String tensors always give a bytes copy (with a
// RuntimeWarning).
py::array tensor_data_to_array(qx::Tensor& tensor, bool shared);
// Elements of `type` at `data`, with `shape` and byte `strides` (empty for packed types, which
// give their bytes as one flat array): a view holding `base` when one is given, else a copy.
py::array array_over_data(const qx::element::Type& type,
                          const qx::Shape& shape,
                          const qx::Strides& strides,
                          void* data,
                          py::handle base);
// A new, uninitialised C-ordered array of `dtype` and `shape`.
py::array new_c_array(const py::dtype& dtype, const qx::Shape& shape);
// New arrays of the strings of a string tensor: fixed-width bytes (zero-padded to the longest,
// at least 1) or unicode (decoded as UTF-8, malformed bytes replaced).
py::array string_tensor_to_bytes_array(const qx::Tensor& tensor);
py::array string_tensor_to_str_array(const qx::Tensor& tensor);
// The same from `shape`'s count of dense strings, in row-major order.
py::array strings_to_bytes_array(const std::string* strings, const qx::Shape& shape);
py::array strings_to_str_array(const std::string* strings, const qx::Shape& shape);

}  // namespace Common
