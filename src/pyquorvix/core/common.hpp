#pragma once
// Conversions shared by every binding unit.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "quorvix/core/element_type.hpp"
#include "quorvix/core/node_output.hpp"

namespace qx {
enum class IRVersion : uint8_t;
class PartialShape;
class CompiledModel;
class InferRequest;
class Shape;
class Strides;
class Tensor;
class float16;
template <class T>
class SharedBuffer;
namespace op::v0 {
class Constant;
}
}  // namespace qx

namespace py = pybind11;

namespace type_helpers {

// numpy dtype -> element type (bytes and unicode kinds give string).
qx::element::Type get_qx_type(const py::dtype& dtype);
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

namespace Common {

// The __name__ of the object's own Python type, for __repr__.
std::string py_class_name(const py::handle& obj);
// "<" + py_class_name + ">": the __repr__ of classes with nothing more to show.
std::string class_name_repr(const py::handle& obj);
// The reprs of the ports (as ConstOutput objects) joined by `separator`; "" for no port.
std::string join_output_reprs(const std::vector<qx::Output<const qx::Node>>& ports,
                              const std::string& separator = ",\n");

// "UNSPECIFIED", "IR_V10" or "IR_V11" (whole text, case-sensitive) as the serializer's IR
// version; qx::Exception for any other text.
qx::IRVersion ir_version_from_string(const std::string& version);

// A Python list of dimensions (int, str, (min, max) tuple, Dimension) as a partial shape.
qx::PartialShape partial_shape_from_sequence(const py::list& dims);

// --- numpy arrays to tensors ---------------------------------------------------------------
// Copy mode takes any array whose dtype maps to an element type. Share mode builds the tensor
// over the array's own memory: only C-contiguous, writeable, non-string arrays in native byte
// order qualify, and the tensor holds the array (released under the GIL) while the memory is
// in use.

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
// New arrays of the strings of a string tensor: fixed-width bytes (zero-padded to the longest,
// at least 1) or unicode (decoded as UTF-8, malformed bytes replaced).
py::array string_tensor_to_bytes_array(const qx::Tensor& tensor);
py::array string_tensor_to_str_array(const qx::Tensor& tensor);
// The same from `shape`'s count of dense strings, in row-major order.
py::array strings_to_bytes_array(const std::string* strings, const qx::Shape& shape);
py::array strings_to_str_array(const std::string* strings, const qx::Shape& shape);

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

// --- inference inputs and results -----------------------------------------------------------

// Sets every entry of an inputs dict on the request, in the dict's order: a ConstOutput key by
// port, a str key by tensor name, an int key by input index (a negative one raises the binding
// library's cast error). Values are Tensor objects. Entries set before a failing one stay set.
void apply_input_tensors(qx::InferRequest& request, const py::dict& inputs);
// An {index: Tensor} dict as a map in ascending index order. Keys must be non-negative C ints.
std::map<size_t, qx::Tensor> indexed_tensors_from_dict(const py::dict& tensors);
// {ConstOutput: numpy array} for the request's tensors of `outputs`, in that order: views of the
// tensors' memory when `share_outputs`, else copies; string results are always copies (str
// arrays when `decode_strings`, else bytes).
py::dict results_to_py_dict(qx::InferRequest& request,
                            const std::vector<qx::Output<const qx::Node>>& outputs,
                            bool share_outputs,
                            bool decode_strings);
// The compiled model's OPTIMAL_NUMBER_OF_INFER_REQUESTS; "Can't load network: ..." when the
// device does not report one.
uint32_t query_optimal_request_count(const qx::CompiledModel& compiled_model);

// A getter bound so that Python receives a new object owning a copy of its result. Bound as it
// is, a getter returning a reference would hand back a live view of the same value instead (the
// binding library reuses the Python object registered at that address), which changes with it.
template <class Class, class Result, class... Args>
auto copy_result(Result (Class::*getter)(Args...) const) {
    return [getter](const Class& self, Args... args) -> std::decay_t<Result> { return (self.*getter)(args...); };
}

}  // namespace Common

// `num_elements` values of the constant (-1: all) converted to T by the core's element
// conversion (packed types unpacked). Instances: char (truth bytes), int8_t ... uint64_t,
// float, double and qx::float16.
template <class T>
std::vector<T> read_constant_values(const qx::op::v0::Constant& constant, int64_t num_elements = -1);
