// Numpy arrays to and from graph constants.

#include "core/constant_conversion.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor_conversion.hpp"
#include "utils/utils.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/shared_buffer.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/base/tensor.hpp"

namespace Common {

// The instances below are the ones the module and the offline transformations use.
template <class T>
std::vector<T> read_constant_values(const qx::op::v0::Constant& constant, int64_t num_elements) {
    return constant.cast_vector<T>(num_elements);
}

template std::vector<char> read_constant_values<char>(const qx::op::v0::Constant&, int64_t);
template std::vector<int8_t> read_constant_values<int8_t>(const qx::op::v0::Constant&, int64_t);
template std::vector<uint8_t> read_constant_values<uint8_t>(const qx::op::v0::Constant&, int64_t);
template std::vector<int16_t> read_constant_values<int16_t>(const qx::op::v0::Constant&, int64_t);
template std::vector<uint16_t> read_constant_values<uint16_t>(const qx::op::v0::Constant&, int64_t);
template std::vector<int32_t> read_constant_values<int32_t>(const qx::op::v0::Constant&, int64_t);
template std::vector<uint32_t> read_constant_values<uint32_t>(const qx::op::v0::Constant&, int64_t);
template std::vector<int64_t> read_constant_values<int64_t>(const qx::op::v0::Constant&, int64_t);
template std::vector<uint64_t> read_constant_values<uint64_t>(const qx::op::v0::Constant&, int64_t);
template std::vector<float> read_constant_values<float>(const qx::op::v0::Constant&, int64_t);
template std::vector<double> read_constant_values<double>(const qx::op::v0::Constant&, int64_t);
template std::vector<qx::float16> read_constant_values<qx::float16>(const qx::op::v0::Constant&, int64_t);

namespace {

using Constant = qx::op::v0::Constant;
using qx::element::Type;
using ArrayBuffer = qx::SharedBuffer<py::array>;

std::vector<py::ssize_t> dims_of(const qx::Shape& shape) {
    return {shape.begin(), shape.end()};
}

// The last reference to the array may go on any thread, with or without the GIL.
void delete_array_buffer_under_gil(ArrayBuffer* buffer) {
    if (Common::utils::python_is_finalizing())
        return;  // the interpreter releases the array itself
    py::gil_scoped_acquire gil;
    delete buffer;
}

const std::string* strings_of(const Constant& constant) {
    return static_cast<const std::string*>(constant.get_data_ptr());
}

bool is_string(const Constant& constant) {
    return constant.get_element_type() == qx::element::string;
}

// A new array of `dtype` and the constant's shape holding `values` (sizeof(T) bytes each).
template <class T>
py::array array_of(const std::vector<T>& values, const py::dtype& dtype, const qx::Shape& shape) {
    py::array result(dtype, dims_of(shape));
    if (!values.empty())
        std::memcpy(result.mutable_data(), values.data(), values.size() * sizeof(T));
    return result;
}

template <class T>
py::array converted_values(const Constant& constant, const py::dtype& dtype) {
    return array_of(read_constant_values<T>(constant), dtype, constant.get_shape());
}

// Real values are true when not equal to zero (NaN too); other types go through the core's
// boolean conversion.
py::array truth_values(const Constant& constant, const py::dtype& dtype) {
    const Type& type = constant.get_element_type();
    if (type == qx::element::f16 || type == qx::element::f32 || type == qx::element::f64) {
        const std::vector<double> values = read_constant_values<double>(constant);
        std::vector<char> truths(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            truths[i] = values[i] != 0.0;
        return array_of(truths, dtype, constant.get_shape());
    }
    return converted_values<char>(constant, dtype);
}

}  // namespace

// --- numpy arrays to constants -------------------------------------------------------------

qx::op::v0::Constant copy_array_into_new_constant(py::array array) {
    const Type type = type_helpers::get_qx_type(array);
    const qx::Shape shape = shape_of(array);
    if (array.size() == 0)
        return Constant(type, shape);
    // A constant stores its elements in row-major order and native byte order.
    array = dense_native_array(array, type);
    if (type == qx::element::string) {
        qx::Tensor strings(qx::element::string, shape, qx::Allocator());
        fill_string_tensor_from_array(strings, array);
        return Constant(strings);
    }
    return Constant(type, shape, array.data());
}

qx::op::v0::Constant wrap_array_as_constant(const py::array& array) {
    QX_ASSERT(type_helpers::get_qx_type(array) != qx::element::string,
              "SHARED MEMORY MODE FOR THIS CONSTANT IS NOT APPLICABLE! String types can be only copied.");
    const std::shared_ptr<qx::AlignedBuffer> buffer = make_shared_array_buffer(array);
    return Constant(type_helpers::get_qx_type(array), shape_of(array), buffer);
}

std::shared_ptr<ArrayBuffer> make_shared_array_buffer(py::array array) {
    check_shareable(array, "CONSTANT");
    void* data = array.mutable_data();  // std::domain_error "array is not writeable"
    const auto bytes = static_cast<size_t>(array.nbytes());
    // Should the control block fail to allocate, shared_ptr applies the deleter at once.
    return std::shared_ptr<ArrayBuffer>(new ArrayBuffer(data, bytes, std::move(array)),
                                        delete_array_buffer_under_gil);
}

qx::op::v0::Constant copy_tensor_into_new_constant(const qx::Tensor& tensor) {
    if (tensor.is_continuous())
        return Constant(tensor.get_element_type(), tensor.get_shape(), tensor.data());
    // A region of interest: its elements are not one block of memory.
    qx::Tensor dense(tensor.get_element_type(), tensor.get_shape());
    tensor.copy_to(dense);
    return Constant(dense.get_element_type(), dense.get_shape(), dense.data());
}

qx::op::v0::Constant wrap_tensor_as_constant(const qx::Tensor& tensor) {
    return Constant(tensor);
}

// --- numpy arrays from constants -----------------------------------------------------------
// String constants hold std::string objects, which numpy must never see as bytes: they always
// cross as new arrays of their texts.

py::array copy_constant_to_array(const qx::op::v0::Constant& constant) {
    if (is_string(constant))
        return strings_to_bytes_array(strings_of(constant), constant.get_shape());
    return array_over_data(constant.get_element_type(), constant.get_shape(), constant.get_strides(),
                           const_cast<void*>(constant.get_data_ptr()), py::handle());
}

py::array view_constant_as_array(const qx::op::v0::Constant& constant) {
    py::array view;
    if (is_string(constant)) {
        view = copy_constant_to_array(constant);
    } else {
        // The base shares the data buffer, so the memory lives as long as the array.
        const py::object base = py::cast(std::make_shared<Constant>(constant));
        view = array_over_data(constant.get_element_type(), constant.get_shape(), constant.get_strides(),
                               const_cast<void*>(constant.get_data_ptr()), base);
    }
    view.attr("flags").attr("writeable") = false;
    return view;
}

py::array convert_constant_to_array(const qx::op::v0::Constant& constant, const py::dtype& dtype) {
    const auto is = [&dtype](const char* name) { return dtype.is(py::dtype(name)); };
    if (is("float64"))
        return converted_values<double>(constant, dtype);
    if (is("float32"))
        return converted_values<float>(constant, dtype);
    if (is("float16"))
        return converted_values<qx::float16>(constant, dtype);
    if (is("int64"))
        return converted_values<int64_t>(constant, dtype);
    if (is("int32"))
        return converted_values<int32_t>(constant, dtype);
    if (is("int16"))
        return converted_values<int16_t>(constant, dtype);
    if (is("int8"))
        return converted_values<int8_t>(constant, dtype);
    if (is("uint64"))
        return converted_values<uint64_t>(constant, dtype);
    if (is("uint32"))
        return converted_values<uint32_t>(constant, dtype);
    if (is("uint16"))
        return converted_values<uint16_t>(constant, dtype);
    if (is("uint8"))
        return converted_values<uint8_t>(constant, dtype);
    if (is("bool"))
        return truth_values(constant, dtype);
    if (is_string(constant) && dtype.kind() == 'S')
        return strings_to_bytes_array(strings_of(constant), constant.get_shape());
    if (is_string(constant) && dtype.kind() == 'U')
        return strings_to_str_array(strings_of(constant), constant.get_shape());
    QX_THROW("Constant cannot be casted to specified dtype!");
}

}  // namespace Common
