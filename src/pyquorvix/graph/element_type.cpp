/*
 * Registers the Python Type class over qx::element::Type. Python values reach C++ in three ways: a
 * constructor that turns any numpy dtype into an element type through Common::type_helpers, class
 * attributes that hold the predefined element types, and queries that forward to the core type.
 * Most queries are offered twice, as an is_/get_ method and as a read-only property, and both
 * names call the same member. merge is the only member that can return None; it does so when the
 * two types cannot be combined.
 */
#include "graph/element_type.hpp"

#include <memory>
#include <string>

#include <pybind11/operators.h>

#include "core/common.hpp"
#include "core/tensor_conversion.hpp"
#include "quorvix/base/element_type.hpp"

namespace {

using qx::element::Type;
using qx::element::Type_t;

// The text has the form <ClassName: 'text'>, with the class name taken from Common::py_class_name
// of the Python object; for any type other than f32 and f64, text is the C type string alone.
std::string type_repr(const py::object& self) {
    const auto& type = self.cast<const Type&>();
    std::string text = type.c_type_string();
    // Only the two plain C float types carry their width, so "float32" and "double64" read
    // like dtype names.
    if (Type_t(type) == Type_t::f32 || Type_t(type) == Type_t::f64)
        text += std::to_string(type.bitwidth());
    return "<" + Common::py_class_name(self) + ": '" + text + "'>";
}

// dst is returned only when Type::merge reports success; on failure the caller gets None instead
// of whatever dst holds, as the docstring states.
py::object merge(const Type& self, const Type& other) {
    Type dst;
    if (Type::merge(dst, self, other))
        return py::cast(dst);
    return py::none();
}

}  // namespace

void regclass_graph_Type(py::module m) {
    py::class_<Type, std::shared_ptr<Type>> type(m, "Type");
    type.doc() = "quorvix.Type wraps qx::element::Type";

    // numpy normalizes the argument before the lookup, so Type('float32'), Type(numpy.float32) and
    // Type(numpy.dtype('float32')) all reach get_qx_type as the same dtype; an argument numpy
    // rejects raises before get_qx_type runs.
    type.def(py::init([](const py::object& dtype) {
                 return std::make_shared<Type>(
                     Common::type_helpers::get_qx_type(py::dtype::from_args(dtype)));
             }),
             py::arg("dtype"),
             R"(
                Creates the element type that corresponds to a numpy dtype.

                :param dtype: Anything numpy accepts as a dtype: a numpy.dtype, a numpy scalar
                              type, a dtype name or a Python type.
                :type dtype: object
                :return: The element type of that dtype.
                :rtype: quorvix.Type
             )");

    // Each assignment converts a core constant into one Python Type object stored on the class, so
    // the same object is also reachable through any instance, for example Type.f32 and t.f32.
    type.attr("dynamic") = qx::element::dynamic;
    type.attr("boolean") = qx::element::boolean;
    type.attr("f16") = qx::element::f16;
    type.attr("f32") = qx::element::f32;
    type.attr("f64") = qx::element::f64;
    type.attr("i4") = qx::element::i4;
    type.attr("i8") = qx::element::i8;
    type.attr("i16") = qx::element::i16;
    type.attr("i32") = qx::element::i32;
    type.attr("i64") = qx::element::i64;
    type.attr("u1") = qx::element::u1;
    type.attr("u2") = qx::element::u2;
    type.attr("u3") = qx::element::u3;
    type.attr("u4") = qx::element::u4;
    type.attr("u6") = qx::element::u6;
    type.attr("u8") = qx::element::u8;
    type.attr("u16") = qx::element::u16;
    type.attr("u32") = qx::element::u32;
    type.attr("u64") = qx::element::u64;
    type.attr("bf16") = qx::element::bf16;
    type.attr("nf4") = qx::element::nf4;
    type.attr("f8e4m3") = qx::element::f8e4m3;
    type.attr("f8e5m2") = qx::element::f8e5m2;
    type.attr("string") = qx::element::string;
    type.attr("f4e2m1") = qx::element::f4e2m1;
    type.attr("f8e8m0") = qx::element::f8e8m0;

    // __hash__ comes before __eq__, which keeps the class hashable.
    type.def("__hash__", &Type::hash);
    type.def("__repr__", &type_repr);
    type.def(py::self == py::self, py::arg("other"));

    type.def("is_static", &Type::is_static, "Whether the type is a concrete element type.");
    type.def("is_dynamic", &Type::is_dynamic, "Whether the type is the dynamic element type.");
    type.def("is_real", &Type::is_real, "Whether the type holds real (floating-point) values.");
    // The property and the is_real method are two names for one core call; the same holds for each
    // is_/property pair below.
    type.def_property_readonly("real", &Type::is_real,
                               "Whether the type holds real (floating-point) values.");
    type.def("is_integral", &Type::is_integral,
             "Whether the type holds integers or booleans.");
    type.def_property_readonly("integral", &Type::is_integral,
                               "Whether the type holds integers or booleans.");
    type.def("is_integral_number", &Type::is_integral_number,
             "Whether the type holds integers (booleans excluded).");
    type.def_property_readonly("integral_number", &Type::is_integral_number,
                               "Whether the type holds integers (booleans excluded).");
    type.def("is_signed", &Type::is_signed, "Whether the type holds signed values.");
    type.def_property_readonly("signed", &Type::is_signed,
                               "Whether the type holds signed values.");
    type.def("is_quantized", &Type::is_quantized,
             "Whether the type is a narrow type meant for quantized values.");
    type.def_property_readonly("quantized", &Type::is_quantized,
                               "Whether the type is a narrow type meant for quantized values.");
    // to_string, get_type_name and the type_name property give the same short name, so callers may
    // use any of the three.
    type.def("to_string", &Type::to_string, "The short name of the type, such as 'f32'.");
    type.def("get_type_name", &Type::get_type_name,
             "The short name of the type, such as 'f32'.");
    type.def_property_readonly("type_name", &Type::get_type_name,
                               "The short name of the type, such as 'f32'.");

    type.def("compatible", &Type::compatible, py::arg("other"),
             R"(
                Checks whether this type and another can be merged.

                :param other: The type to check against.
                :type other: quorvix.Type
                :return: True if the two types are compatible, False otherwise.
                :rtype: bool
             )");
    type.def("merge", &merge, py::arg("other"),
             R"(
                Merges this type with another.

                :param other: The type to merge with.
                :type other: quorvix.Type
                :return: The least restrictive of the two types when they are compatible,
                         None otherwise.
                :rtype: Union[quorvix.Type, None]
             )");
    // to_dtype goes the other way from the constructor, mapping the element type back to a numpy
    // dtype through dtype_of_element_type.
    type.def(
        "to_dtype",
        [](const Type& self) {
            return Common::type_helpers::dtype_of_element_type(self);
        },
        R"(
            Converts the element type to the numpy dtype that shows its data.

            :return: The numpy dtype of this element type.
            :rtype: numpy.dtype
        )");

    // size counts bytes and bitwidth counts bits; each is available both as a property and as a
    // get_ method.
    type.def_property_readonly("size", &Type::size, "The number of bytes of one element.");
    type.def("get_size", &Type::size, "The number of bytes of one element.");
    type.def_property_readonly("bitwidth", &Type::bitwidth, "The number of bits of one element.");
    type.def("get_bitwidth", &Type::bitwidth, "The number of bits of one element.");
}
