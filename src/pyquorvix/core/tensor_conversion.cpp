// Numpy arrays to and from runtime tensors, and numpy dtypes to and from element types.

#include "core/tensor_conversion.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "core/remote_tensor.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/tensor.hpp"
#include "utils/utils.hpp"

namespace Common {

// --- numpy dtypes and element types --------------------------------------------------------

namespace type_helpers {
namespace {

using qx::element::Type;

// numpy type number -> element type. The numbers are numpy's and the platform's, so they
// are resolved from the names when first needed.
std::map<int, Type> build_dtype_map() {
    static const std::pair<const char*, Type> names[] = {
        {"float16", qx::element::f16},   {"float32", qx::element::f32},
        {"float64", qx::element::f64},   {"int8", qx::element::i8},
        {"int16", qx::element::i16},     {"int32", qx::element::i32},
        {"int64", qx::element::i64},     {"uint8", qx::element::u8},
        {"uint16", qx::element::u16},    {"uint32", qx::element::u32},
        {"uint64", qx::element::u64},    {"bool", qx::element::boolean},
        {"bytes_", qx::element::string}, {"str_", qx::element::string},
        {"bytes", qx::element::string},  {"str", qx::element::string},
    };
    std::map<int, Type> map;
    for (const auto& [name, type] : names)
        map[py::dtype::from_args(py::str(name)).num()] = type;
    return map;
}

// Lives as long as the process: the dtypes must not be released after the interpreter is gone.
const DtypeTable* build_dtype_table() {
    static const std::pair<Type, const char*> names[] = {
        {qx::element::boolean, "bool"},   {qx::element::bf16, "float16"},
        {qx::element::f16, "float16"},    {qx::element::f32, "float32"},
        {qx::element::f64, "float64"},    {qx::element::i4, "int8"},
        {qx::element::i8, "int8"},        {qx::element::i16, "int16"},
        {qx::element::i32, "int32"},      {qx::element::i64, "int64"},
        {qx::element::u1, "uint8"},       {qx::element::u2, "uint8"},
        {qx::element::u3, "uint8"},       {qx::element::u4, "uint8"},
        {qx::element::u6, "uint8"},       {qx::element::u8, "uint8"},
        {qx::element::u16, "uint16"},     {qx::element::u32, "uint32"},
        {qx::element::u64, "uint64"},     {qx::element::nf4, "uint8"},
        {qx::element::f8e4m3, "uint8"},   {qx::element::f8e5m2, "uint8"},
        {qx::element::string, "bytes_"}, {qx::element::f4e2m1, "uint8"},
        {qx::element::f8e8m0, "uint8"},
    };
    DtypeTable table;
    for (const auto& [type, name] : names)
        table.emplace(type, py::dtype::from_args(py::str(name)));
    return new DtypeTable(std::move(table));
}


// A build that throws leaves the static unset, so the next call tries again.
const std::map<int, Type>& numpy_dtype_map() {
    static const std::map<int, Type> dtype_map = build_dtype_map();
    return dtype_map;
}

bool is_string_kind(const py::dtype& dtype) {
    const char kind = dtype.kind();
    return kind == 'S' || kind == 'U';
}

}  // namespace

qx::element::Type known_type_of(const py::dtype& dtype) {
    if (is_string_kind(dtype))
        return qx::element::string;
    const auto& dtype_map = numpy_dtype_map();
    const auto qx_type_it = dtype_map.find(dtype.num());
    return qx_type_it == dtype_map.end() ? qx::element::dynamic : qx_type_it->second;
}

qx::element::Type get_qx_type(const py::dtype& dtype) {
    if (is_string_kind(dtype))
        return qx::element::string;
    const auto& dtype_map = numpy_dtype_map();
    const auto qx_type_it = dtype_map.find(dtype.num());
    QX_ASSERT(qx_type_it != dtype_map.end(), "Unsupported data type: ",
              static_cast<std::string>(py::str(dtype)));
    return qx_type_it->second;
}

qx::element::Type get_qx_type(const py::array& array) {
    return get_qx_type(array.dtype());
}

const py::dtype& DtypeTable::at(const qx::element::Type& type) const {
    const auto it = find(type);
    if (it == end())
        throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

const DtypeTable& element_type_dtype_table() {
    static const DtypeTable* table = build_dtype_table();
    return *table;
}

py::dtype dtype_of_element_type(const qx::element::Type& type) {
    return element_type_dtype_table().at(type);
}

}  // namespace type_helpers

namespace {

using qx::element::Type;
using type_helpers::is_string_kind;

bool is_packed(const Type& type) {
    return type.bitwidth() < 8;
}

bool is_c_contiguous(const py::array& array) {
    return (array.flags() & py::array::c_style) != 0;
}

// numpy marks the native order '=' and single bytes '|'; only the other explicit order is foreign.
bool is_native_order(const py::array& array) {
    constexpr char foreign_order = std::endian::native == std::endian::little ? '>' : '<';
    return array.dtype().byteorder() != foreign_order;
}

py::module_ numpy() {
    return py::module_::import("numpy");
}

// numpy's C-ordered copy of `array`, converted to `dtype` (same values).
py::array c_ordered_copy(const py::array& array, const py::object& dtype) {
    return numpy().attr("array")(array, py::arg("dtype") = dtype, py::arg("order") = "C");
}

// The tensor's copy of a dense array in native order: its bytes as they are.
qx::Tensor copy_dense_array(const py::array& array, const Type& type) {
    qx::Tensor tensor(type, shape_of(array), qx::Allocator());
    if (const auto bytes = static_cast<size_t>(array.nbytes()))
        std::memcpy(tensor.data(), array.data(), bytes);
    return tensor;
}

// A tensor over the array's memory that holds the array for as long as that memory is in use,
// including by core-library threads after the Python Tensor is gone. The tensor's data can be
// written (through `data` or inference), so a read-only array is refused.
qx::Tensor tensor_over_array(py::array array, const qx::Shape& shape, const Type& type) {
    void* data = array.mutable_data();  // std::domain_error "array is not writeable"
    qx::Tensor tensor(type, shape, data, {},
                      utils::make_gil_safe_object_holder(py::reinterpret_borrow<py::object>(array)));
    const auto available = static_cast<size_t>(array.nbytes());
    QX_ASSERT(tensor.get_byte_size() <= available, "The array holds ", available,
              " bytes, fewer than the ", tensor.get_byte_size(), " bytes of a tensor of shape ", shape,
              " and element type ", type);
    return tensor;
}

// The tensor itself when its elements are dense, else a dense copy: string readers and writers
// walk the elements one after the other.
qx::Tensor dense_strings(const qx::Tensor& tensor) {
    if (tensor.get_element_type() != qx::element::string)
        QX_THROW("Tensor's type must be a string!");
    if (tensor.is_continuous())
        return tensor;
    qx::Tensor dense(qx::element::string, tensor.get_shape());
    tensor.copy_to(dense);
    return dense;
}

std::vector<py::ssize_t> ssize_vector(const std::vector<size_t>& values) {
    return {values.begin(), values.end()};
}

std::string without_trailing_zeros(const char* bytes, size_t size) {
    while (size > 0 && bytes[size - 1] == '\0')
        --size;
    return std::string(bytes, size);
}

// One element of a unicode array: `size` bytes of UCS-4 code points, as UTF-8.
std::string utf8_of_ucs4(const char* item, size_t size) {
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, item, static_cast<py::ssize_t>(size / 4)));
    if (!text)
        throw py::error_already_set();
    py::ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &length);
    if (!utf8)
        throw py::error_already_set();
    return without_trailing_zeros(utf8, static_cast<size_t>(length));
}

// The strings of a C-contiguous array of kind S or U, in element order.
std::vector<std::string> strings_of_array(const py::array& array) {
    const bool unicode = array.dtype().kind() == 'U';
    const auto itemsize = static_cast<size_t>(array.itemsize());
    const char* item = static_cast<const char*>(array.data());
    std::vector<std::string> strings(static_cast<size_t>(array.size()));
    for (auto& string : strings) {
        string = unicode ? utf8_of_ucs4(item, itemsize) : without_trailing_zeros(item, itemsize);
        item += itemsize;
    }
    return strings;
}

}  // namespace

// --- the sharing rule ------------------------------------------------------------------------

bool array_is_shareable(const py::array& array) {
    return is_c_contiguous(array) && is_native_order(array) && !is_string_kind(array.dtype());
}

void check_shareable(const py::array& array, const char* object) {
    const std::string mode = std::string("SHARED MEMORY MODE FOR THIS ") + object + " IS NOT APPLICABLE! ";
    if (is_string_kind(array.dtype()))
        QX_THROW(mode, "String types can be only copied.");
    if (!is_c_contiguous(array))
        QX_THROW(mode, "Passed numpy array must be C contiguous.");
    // Other byte orders would be read as native numbers.
    if (!is_native_order(array))
        QX_THROW(mode, "Passed numpy array must be in native byte order.");
}

py::array dense_native_array(py::array array, const Type& type) {
    if (!is_native_order(array))
        array = c_ordered_copy(array, array.dtype().attr("newbyteorder")("="));
    if (!is_c_contiguous(array))
        array = as_contiguous_array(array, type);
    return array;
}

// --- numpy arrays to tensors ---------------------------------------------------------------

qx::Tensor copy_array_into_new_tensor(py::array array) {
    const Type type = type_helpers::get_qx_type(array);
    if (array.size() == 0)
        return qx::Tensor(type, shape_of(array), qx::Allocator());
    // The tensor stores dense native numbers: other layouts and byte orders are converted by numpy.
    array = dense_native_array(array, type);
    if (type != qx::element::string)
        return copy_dense_array(array, type);
    qx::Tensor tensor(type, shape_of(array), qx::Allocator());
    fill_string_tensor_from_array(tensor, array);
    return tensor;
}

qx::Tensor wrap_array_as_tensor(const py::array& array) {
    const Type type = type_helpers::get_qx_type(array);
    check_shareable(array, "TENSOR");
    return tensor_over_array(array, shape_of(array), type);
}

qx::Tensor wrap_array_as_tensor_of(const py::array& array, const qx::Shape& shape, const Type& type) {
    const Type array_type = type_helpers::get_qx_type(array);
    check_shareable(array, "TENSOR");
    return tensor_over_array(array, shape, type.is_dynamic() ? array_type : type);
}

std::optional<py::dtype> value_dtype_of(const Type& type) {
    if (type == qx::element::string)
        return std::nullopt;
    const auto& table = type_helpers::element_type_dtype_table();
    const auto it = table.find(type);
    if (it == table.end() || type_helpers::get_qx_type(it->second) != type)
        return std::nullopt;
    return it->second;
}

py::array py_input_array(const py::handle& value, const Type& type) {
    using type_helpers::known_type_of;
    py::array array = py::isinstance<py::array>(value) ? py::reinterpret_borrow<py::array>(value)
                                                       : py::array(numpy().attr("array")(value));
    if (!type.is_dynamic() && known_type_of(array.dtype()) != type) {
        if (const auto dtype = value_dtype_of(type))
            array = array.attr("astype")(*dtype);
    }
    return array;
}

bool dense_array_fits(const py::array& array, const qx::Tensor& tensor) {
    // Runs on every copied input: the shapes are compared in place, with no Shape built.
    const qx::Shape& shape = tensor.get_shape();
    const auto same = [](size_t dim, py::ssize_t extent) { return static_cast<py::ssize_t>(dim) == extent; };
    if (static_cast<size_t>(array.ndim()) != shape.size() ||
        !std::equal(shape.begin(), shape.end(), array.shape(), same))
        return false;
    return array_is_shareable(array) && tensor.is_continuous() &&
           type_helpers::known_type_of(array.dtype()) == tensor.get_element_type();
}

qx::Tensor tensor_from_py_input(const py::handle& value, const Type& type, bool share) {
    // Arrays first: they are the commonest input.
    const bool is_array = py::isinstance<py::array>(value);
    if (!is_array && (py::isinstance<qx::Tensor>(value) || py::isinstance<RemoteTensorWrapper>(value)))
        return cast_to_tensor(value);
    const py::array array = py_input_array(value, type);
    const bool shareable = array_is_shareable(array);
    if (share && shareable && array.writeable())
        return wrap_array_as_tensor(array);
    // Dense numbers, the commonest input, are copied here at once; the rest take the general path.
    if (shareable)
        return copy_dense_array(array, type_helpers::get_qx_type(array));
    return copy_array_into_new_tensor(array);
}

qx::Shape shape_of(const py::array& array) {
    return qx::Shape(array.shape(), array.shape() + array.ndim());
}

qx::Tensor tensor_for_dense_array(const py::array& array) {
    return qx::Tensor(type_helpers::get_qx_type(array), shape_of(array), qx::Allocator());
}

qx::Tensor wrap_array_as_port_tensor(const py::array& array, const qx::Output<const qx::Node>& port) {
    const Type array_type = type_helpers::get_qx_type(array);
    check_shareable(array, "TENSOR");
    if (port.get_element_type() != array_type)
        utils::runtime_warning("Type of the array and the port are different. Data is going to be casted.");
    qx::Shape shape = shape_of(array);
    if (port.get_partial_shape().is_static()) {
        shape = port.get_shape();
        const auto port_count = qx::shape_size(shape);
        const auto array_count = static_cast<size_t>(array.size());
        if (port_count > array_count)
            QX_THROW("Shape of the port exceeds shape of the array.");
        if (port_count < array_count)
            utils::runtime_warning("Shape of the port is smaller than shape of the array. Passed data will "
                                   "be cropped.");
    }
    // The first element, through pybind11's bounds-tested access: an array without one (no
    // dimensions, or a first dimension of 0) raises its IndexError.
    static_cast<void>(array.data(0));
    return tensor_over_array(array, shape, port.get_element_type());
}

qx::Tensor tensor_for_port(const qx::Output<const qx::Node>& port) {
    const auto& partial_shape = port.get_partial_shape();
    qx::Shape shape;
    if (partial_shape.rank().is_static()) {
        for (const auto& dimension : partial_shape)
            shape.push_back(dimension.is_static() ? static_cast<size_t>(dimension.get_length()) : 0);
    }
    return qx::Tensor(port.get_element_type(), shape, qx::Allocator());
}

void fill_string_tensor_from_array(qx::Tensor& tensor, const py::array& array) {
    const char kind = array.dtype().kind();
    if (kind != 'S' && kind != 'U')
        QX_THROW("Unknown string kind passed to fill the Tensor's data!");
    if (static_cast<size_t>(array.size()) != tensor.get_size())
        QX_THROW("Passed array must have the same size (number of elements) as the Tensor!");
    py::array dense = array;
    if (!is_c_contiguous(dense) || !is_native_order(dense))
        dense = c_ordered_copy(dense, dense.dtype().attr("newbyteorder")("="));
    // Every string is converted before any is stored, so a failed conversion changes nothing.
    std::vector<std::string> strings = strings_of_array(dense);
    qx::Tensor target = dense_strings(tensor);
    std::move(strings.begin(), strings.end(), target.data<std::string>());
    if (!(target == tensor))
        target.copy_to(tensor);
}

py::array as_contiguous_array(const py::array& array, const Type& type) {
    switch (type) {
    case qx::element::Type_t::boolean:
    case qx::element::Type_t::f32:
    case qx::element::Type_t::f64:
    case qx::element::Type_t::i8:
    case qx::element::Type_t::i16:
    case qx::element::Type_t::i32:
    case qx::element::Type_t::i64:
    case qx::element::Type_t::u8:
    case qx::element::Type_t::u16:
    case qx::element::Type_t::u32:
    case qx::element::Type_t::u64:
        return c_ordered_copy(array, type_helpers::dtype_of_element_type(type));
    case qx::element::Type_t::f16:
    case qx::element::Type_t::bf16:
        // The 16-bit patterns, copied as they are.
        return c_ordered_copy(array.attr("view")("int16"), py::str("int16"));
    case qx::element::Type_t::string: {
        py::object result;
        try {
            result = c_ordered_copy(array, array.dtype());
        } catch (py::error_already_set&) {
            // The numpy error is dropped: the failure is reported as the core's own.
        }
        QX_ASSERT(result, "Failed to ensure a contiguous NumPy array for string tensor.");
        return result;
    }
    default:
        QX_THROW("Tensor cannot be created as contiguous!");
    }
}

qx::Tensor& cast_to_tensor(const py::handle& obj) {
    if (py::isinstance<qx::Tensor>(obj))
        return obj.cast<qx::Tensor&>();
    if (py::isinstance<RemoteTensorWrapper>(obj))
        return obj.cast<RemoteTensorWrapper&>().tensor;
    throw py::type_error("Unable to cast " + std::string(py::str(py::type::handle_of(obj))) +
                         " object to qx::Tensor");
}

// --- numpy arrays from tensors -------------------------------------------------------------

py::array array_over_data(const Type& type,
                          const qx::Shape& shape,
                          const qx::Strides& strides,
                          void* data,
                          py::handle base) {
    const py::dtype dtype = type_helpers::dtype_of_element_type(type);
    if (is_packed(type)) {
        const auto bytes = static_cast<py::ssize_t>(qx::element::byte_size(type, qx::shape_size(shape)));
        return py::array(dtype, {bytes}, {}, data, base);
    }
    constexpr size_t stack_rank = 8;
    if (!base || !data || shape.size() > stack_rank || strides.size() != shape.size())
        return py::array(dtype, ssize_vector(shape), ssize_vector(strides), data, base);
    // A view, as py::array makes it (flags included), with its shape and strides from the stack:
    // a callback reading `get_output_tensor(0).data` per run makes one per run.
    Py_intptr_t dims[stack_rank];
    Py_intptr_t steps[stack_rank];
    std::copy(shape.begin(), shape.end(), dims);
    std::copy(strides.begin(), strides.end(), steps);
    auto& api = py::detail::npy_api::get();
    const int flags = py::isinstance<py::array>(base)
                          ? py::reinterpret_borrow<py::array>(base).flags() & ~py::detail::npy_api::NPY_ARRAY_OWNDATA_
                          : py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    auto array = py::reinterpret_steal<py::array>(api.PyArray_NewFromDescr_(api.PyArray_Type_, dtype.inc_ref().ptr(),
                                                                            static_cast<int>(shape.size()), dims,
                                                                            steps, data, flags, nullptr));
    if (!array)
        throw py::error_already_set();
    if (api.PyArray_SetBaseObject_(array.ptr(), base.inc_ref().ptr()) != 0)
        throw py::error_already_set();
    return array;
}

py::array new_c_array(const py::dtype& dtype, const qx::Shape& shape) {
    // Results of a few dimensions, the usual ones, pass their shape from the stack: no vectors
    // of shape and strides are built per result.
    constexpr size_t stack_rank = 8;
    if (shape.size() > stack_rank)
        return py::array(dtype, ssize_vector(shape));
    Py_intptr_t dims[stack_rank];
    std::copy(shape.begin(), shape.end(), dims);
    auto& api = py::detail::npy_api::get();
    auto array = py::reinterpret_steal<py::array>(api.PyArray_NewFromDescr_(
        api.PyArray_Type_, dtype.inc_ref().ptr(), static_cast<int>(shape.size()), dims, nullptr, nullptr, 0, nullptr));
    if (!array)
        throw py::error_already_set();
    return array;
}

py::array tensor_data_to_array(qx::Tensor& tensor, bool shared) {
    const Type& type = tensor.get_element_type();
    if (type == qx::element::string) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning,
                         "Data of string type will be copied! Please use dedicated properties "
                         "`str_data` and `bytes_data` to avoid confusion while accessing Tensor's "
                         "contents.",
                         1) != 0)
            throw py::error_already_set();
        return string_tensor_to_bytes_array(tensor);
    }
    const qx::Strides strides = is_packed(type) ? qx::Strides{} : tensor.get_strides();
    if (!shared)
        return array_over_data(type, tensor.get_shape(), strides, tensor.data(), py::handle());
    // The base holds the memory as it is now: a later set_shape that moves the tensor to a new
    // block leaves this array on the old one, which stays alive.
    const qx::Tensor view = tensor.view();
    return array_over_data(type, view.get_shape(), strides, view.data(), py::cast(view));
}

py::array strings_to_bytes_array(const std::string* strings, const qx::Shape& shape) {
    const size_t count = qx::shape_size(shape);
    size_t width = 1;
    for (size_t i = 0; i < count; ++i)
        width = std::max(width, strings[i].size());
    py::array result(py::dtype("|S" + std::to_string(width)), ssize_vector(shape));
    char* out = static_cast<char*>(result.mutable_data());
    std::memset(out, 0, count * width);
    for (size_t i = 0; i < count; ++i)
        std::memcpy(out + i * width, strings[i].data(), strings[i].size());
    return result;
}

py::array strings_to_str_array(const std::string* strings, const qx::Shape& shape) {
    const size_t count = qx::shape_size(shape);
    if (count == 0)
        return py::array(py::dtype("U1"), ssize_vector(shape));
    py::list texts(count);
    for (size_t i = 0; i < count; ++i) {
        auto text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            strings[i].data(), static_cast<py::ssize_t>(strings[i].size()), "replace"));
        if (!text)
            throw py::error_already_set();
        texts[i] = std::move(text);
    }
    // numpy picks the width of the longest text; the flat array then takes the shape in place.
    py::array result(texts);
    result.attr("shape") = py::tuple(py::cast(ssize_vector(shape)));
    return result;
}

py::array string_tensor_to_bytes_array(const qx::Tensor& tensor) {
    const qx::Tensor dense = dense_strings(tensor);
    return strings_to_bytes_array(dense.data<std::string>(), dense.get_shape());
}

py::array string_tensor_to_str_array(const qx::Tensor& tensor) {
    const qx::Tensor dense = dense_strings(tensor);
    return strings_to_str_array(dense.data<std::string>(), dense.get_shape());
}

}  // namespace Common
