#include "graph/ops/constant.hpp"

#include <memory>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/common.hpp"
#include "core/constant_conversion.hpp"
#include "core/tensor_conversion.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/op/constant.hpp"

namespace {

using Constant = qx::op::v0::Constant;
using ConstantClass = py::class_<Constant, std::shared_ptr<Constant>, qx::Node>;
using Type = qx::element::Type;
using qx::element::Type_t;

// Typed values: the element type decides the constant's type, T only how Python values load.
// Integers load only from integers (pybind11 would otherwise truncate objects such as numpy
// float32 scalars through int() in its conversion pass).
template <class T>
void add_values_constructor(ConstantClass& cls) {
    const auto make = [](const Type& type, const qx::Shape& shape, const std::vector<T>& values) {
        return std::make_shared<Constant>(type, shape, values);
    };
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>)
        cls.def(py::init(make), py::arg(), py::arg(), py::arg().noconvert());
    else
        cls.def(py::init(make));
}

void add_constructors(ConstantClass& cls) {
    // A temporary constant, then a copy that refers to the same data: sharing survives the copy.
    cls.def(py::init([](const py::array& array, bool shared_memory) {
                return std::make_shared<Constant>(
                    shared_memory ? Common::wrap_array_as_constant(array)
                                  : Common::copy_array_into_new_constant(array));
            }),
            py::arg("array"), py::arg("shared_memory") = false);
    cls.def(py::init([](const qx::Tensor& tensor, bool shared_memory) {
                return std::make_shared<Constant>(
                    shared_memory ? Common::wrap_tensor_as_constant(tensor)
                                  : Common::copy_tensor_into_new_constant(tensor));
            }),
            py::arg("tensor"), py::arg("shared_memory") = true);
    // pybind11 takes the first overload that loads, and its floating-point loaders take Python
    // ints too. So: characters and float16 objects, then integers in the narrowest type that
    // holds them all (every bit kept), then everything else as doubles, so that an f64 constant
    // keeps every bit of a Python float. The float overload only keeps its place in the
    // signatures.
    add_values_constructor<char>(cls);
    add_values_constructor<qx::float16>(cls);
    add_values_constructor<int8_t>(cls);
    add_values_constructor<int16_t>(cls);
    add_values_constructor<int32_t>(cls);
    add_values_constructor<int64_t>(cls);
    add_values_constructor<uint8_t>(cls);
    add_values_constructor<uint16_t>(cls);
    add_values_constructor<uint32_t>(cls);
    add_values_constructor<uint64_t>(cls);
    add_values_constructor<double>(cls);
    add_values_constructor<float>(cls);
}

// The dtype of get_vector's flat copy.
const char* vector_dtype(const Type& type) {
    switch (type) {
    case Type_t::boolean:
    case Type_t::i8:
        return "int8";
    case Type_t::f16:
        return "float16";
    case Type_t::f32:
        return "float32";
    case Type_t::f64:
        return "float64";
    case Type_t::i16:
        return "int16";
    case Type_t::i32:
        return "int32";
    case Type_t::i64:
        return "int64";
    case Type_t::u1:
    case Type_t::u2:
    case Type_t::u3:
    case Type_t::u4:
    case Type_t::u6:
    case Type_t::u8:
        return "uint8";
    case Type_t::u16:
        return "uint16";
    case Type_t::u32:
        return "uint32";
    case Type_t::u64:
        return "uint64";
    default:
        QX_THROW("Unsupported data type!");
    }
}

py::array values_vector(const Constant& self) {
    const py::dtype dtype(vector_dtype(self.get_element_type()));
    return Common::convert_constant_to_array(self, dtype).attr("reshape")(-1);
}

// The buffer protocol's format of an element type (f16 as its raw 16-bit patterns).
const char* buffer_format(const Type& type) {
    switch (type) {
    case Type_t::boolean:
    case Type_t::i8:
        return "b";
    case Type_t::u8:
        return "B";
    case Type_t::i16:
        return "h";
    case Type_t::u16:
    case Type_t::f16:
        return "H";
    case Type_t::i32:
        return "i";
    case Type_t::u32:
        return "I";
    case Type_t::f32:
        return "f";
    case Type_t::f64:
        return "d";
    case Type_t::i64:
        return "q";
    case Type_t::u64:
        return "Q";
    default:
        QX_THROW("Unsupported data type!");
    }
}

bool is_packed_unsigned(const Type& type) {
    switch (type) {
    case Type_t::u1:
    case Type_t::u2:
    case Type_t::u3:
    case Type_t::u4:
    case Type_t::u6:
        return true;
    default:
        return false;
    }
}

// A writable buffer over the constant's memory. Packed unsigned types are offered as their
// stored bytes, which is all the memory there is.
py::buffer_info constant_buffer(Constant& self) {
    const Type& type = self.get_element_type();
    void* data = const_cast<void*>(self.get_data_ptr());
    if (is_packed_unsigned(type)) {
        const auto bytes = static_cast<py::ssize_t>(self.get_byte_size());
        return py::buffer_info(data, 1, "B", 1, {bytes}, {py::ssize_t{1}}, false);
    }
    const char* format = buffer_format(type);
    const auto item_size = static_cast<py::ssize_t>(type.size());
    const qx::Shape& shape = self.get_shape();
    std::vector<py::ssize_t> dims(shape.begin(), shape.end());
    std::vector<py::ssize_t> strides(dims.size());
    py::ssize_t stride = item_size;
    for (size_t axis = dims.size(); axis-- > 0;) {
        strides[axis] = stride;
        stride *= dims[axis];
    }
    return py::buffer_info(data, item_size, format, static_cast<py::ssize_t>(dims.size()), dims, strides,
                           false);
}

py::array get_data(const Constant& self, const py::object& dtype, bool copy) {
    if (!dtype.is_none()) {
        const py::dtype requested = py::dtype::from_args(dtype);
        if (!requested.is(Common::type_helpers::dtype_of_element_type(self.get_element_type())))
            return Common::convert_constant_to_array(self, requested);
    }
    return copy ? Common::copy_constant_to_array(self) : Common::view_constant_as_array(self);
}

void add_readers(ConstantClass& cls) {
    cls.def("get_value_strings", &Constant::get_value_strings);
    cls.def("get_byte_size", &Constant::get_byte_size);
    cls.def("get_vector", &values_vector);
    constexpr const char* tensor_view_doc = R"(
                Get view on constant data as tensor.

                :rtype: quorvix.Tensor
            )";
    constexpr const char* strides_doc = R"(
                Constant's strides in bytes.

                :rtype: quorvix.Strides
            )";
    // The view shares the constant's buffer, so it stays valid without the constant.
    cls.def("get_tensor_view", &Constant::get_tensor_view, tensor_view_doc);
    cls.def("get_strides", [](const Constant& self) { return self.get_strides(); }, strides_doc);
    cls.def_buffer(&constant_buffer);
    cls.def("get_data", &get_data, py::kw_only(), py::arg("dtype") = py::none(), py::arg("copy") = false,
            R"(
                Access to Constant's data. Returns numpy array with corresponding shape.

                Function tries to return a view by default, if not possible due
                to types mismatch (between the Constant's type and `dtype`)
                or when `copy=True`, then make a copy of data.

                If `dtype` is not specified, it's inherited from Constant itself.

                For Constants with Quorvix specific element type, such as u1,
                it returns linear array (as view) with uint8 / int8 numpy dtype.
                In such cases if `dtype` is used, function also creates a copy and
                unpacks the data.

                Note: can be used to upcast BF16 data type to float32 or float64.

                :param dtype: Targeted data type.
                :type dtype: numpy.dtype, optional, keyword-only
                :param copy: Enable or disable copy of data.
                :type copy: bool, optional, keyword-only
                :rtype: numpy.array
            )");
    cls.def_property_readonly("data", &Common::view_constant_as_array,
                              R"(
                Access to Constant's data - creates a view of data.

                Returns numpy array with corresponding shape and dtype.
                For Constants with quorvix specific element type, such as u1,
                it returns linear array, with uint8 / int8 numpy dtype.

                Note: this access method reflects shared memory if it was applied during initialization.

                :rtype: numpy.array
            )");
    cls.def_property_readonly("tensor_view", &Constant::get_tensor_view, tensor_view_doc);
    // A copy: the arrays of `data` are laid out by the stored strides, which must stay those of
    // the constant's shape and element type.
    cls.def_property_readonly(
        "strides", [](const Constant& self) { return self.get_strides(); }, strides_doc);
    cls.def("__repr__", [](const Constant& self) { return Common::outputs_repr(self); });
}

}  // namespace

void regclass_graph_op_Constant(py::module m) {
    ConstantClass constant(m, "Constant", py::buffer_protocol());
    constant.doc() = "quorvix.op.Constant wraps qx::op::v0::Constant";
    add_constructors(constant);
    add_readers(constant);
}
