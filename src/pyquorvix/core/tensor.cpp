/*
 * Registers the Python `Tensor` class over `qx::Tensor`, held by `shared_ptr`. `regclass_Tensor`
 * creates the class, then calls one helper per group of members: constructors, sizes, data, shape,
 * copying and object protocol. Numpy arrays, lists and Pillow images pass through the `Common`
 * conversion functions: wrapping shares the array's memory, anything else is copied. String data
 * is set through `string_data_array` and `fill_string_tensor_from_array`. pybind11 tries overloads
 * of one name in the order they are added, so moving a `cls.def` can change which overload takes a
 * call.
 */
#include "core/tensor.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/common.hpp"
#include "core/tensor_conversion.hpp"
#include "core/remote_tensor.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/tensor.hpp"
#include "utils/utils.hpp"

namespace {

using Shape = qx::Shape;
using Type = qx::element::Type;

// The class Pillow images have, or None when Pillow is not installed.
py::object pil_image_class() {
    // The import runs on every call, so Pillow is looked up only when an image constructor is
    // actually tried.
    try {
        return py::module_::import("PIL.Image").attr("Image");
    } catch (py::error_already_set& e) {
        // Only a missing module maps to None. Any other error raised while importing Pillow
        // propagates unchanged.
        if (!e.matches(PyExc_ImportError))
            throw;
        return py::none();
    }
}

// Its single `py::object` parameter accepts anything, so this constructor sees every one-argument
// call that no earlier overload took. That is why its TypeError names all the accepted input
// kinds, not just images.
qx::Tensor tensor_from_image(const py::object& image) {
    const py::object image_class = pil_image_class();
    if (image_class.is_none() || !py::isinstance(image, image_class))
        throw py::type_error("Input argument must be a PIL.Image.Image/numpy.array/list[int, float, str] object");
    // `numpy.array` builds an array from the image's pixels, and the following call copies it into
    // tensor-owned memory. The tensor does not depend on the image afterwards.
    const py::array array(py::module_::import("numpy").attr("array")(image));
    return Common::copy_array_into_new_tensor(array);
}

// The value given to a string property setter, as an array.
py::array string_data_array(const py::object& other) {
    // An array is returned as it is, with no copy. A list is converted by numpy. Any other object,
    // for example a tuple, is refused before any string is touched.
    if (py::isinstance<py::array>(other))
        return py::reinterpret_borrow<py::array>(other);
    if (!py::isinstance<py::list>(other))
        QX_THROW("Invalid data to fill String Tensor!");
    return py::array(other);
}

// A temporary tensor from the array, then one checked copy: the tensor takes the array's shape
// only when the element types agree, so a refused copy leaves it as it was.
void copy_array_into(qx::Tensor& self, const py::array& source) {
    // For example, self of f32 [2,3] and a float32 source of shape (6,): the temporary is f32 [6],
    // so self is reshaped to [6] before the copy. A float64 source keeps self's shape, and the
    // mismatch is left to `copy_to`.
    const qx::Tensor temporary = Common::copy_array_into_new_tensor(source);
    if (temporary.get_element_type() == self.get_element_type() && temporary.get_shape() != self.get_shape())
        self.set_shape(temporary.get_shape());
    temporary.copy_to(self);
}

// `self` is taken as a Python object so that the class name can be read from the Python side. The
// cast yields a reference to the held tensor, not a copy.
std::string tensor_repr(const py::object& self) {
    const auto& tensor = self.cast<const qx::Tensor&>();
    std::ostringstream text;
    text << "<" << Common::py_class_name(self) << ": shape" << tensor.get_shape()
         << " type: " << tensor.get_element_type() << ">";
    return text.str();
}

// A new tensor with its own copy of the elements (strings copied as strings, any strides).
qx::Tensor deep_copy(const qx::Tensor& self) {
    // The new tensor gets its own allocation of the same element type and shape. `copy_to` then
    // fills it, so its data does not depend on the source's memory.
    qx::Tensor copy(self.get_element_type(), self.get_shape(), qx::Allocator());
    self.copy_to(copy);
    return copy;
}

// A tensor that wraps an array holds the array itself, for as long as its memory is in use, so
// the wrapping constructors need no keep_alive policy (whose hook pybind11 would also run for
// calls that another overload takes, tying the wrong objects to the new tensor).
// Constructors from a port, alone or with an array to wrap; an Output is taken as its
// read-only form. The wrapped array is kept alive by the tensor's memory owner.
template <class Port>
void add_port_constructor_pair(py::class_<qx::Tensor, std::shared_ptr<qx::Tensor>>& cls,
                               const std::string& port_class,
                               const std::string& shared_with) {
    // The same wording serves both port classes. `port_class` completes the `quorvix.` type name,
    // and `shared_with` is spliced into the sentence after "shared".
    const std::string port_doc = R"(
                Constructs Tensor using port from node.
                Type and shape will be taken from the port.

                :param port: Output port from a node.
                :type param: quorvix.)" + port_class;
    const std::string array_doc = port_doc + R"(
                :param array: C_CONTIGUOUS numpy array which will be wrapped in
                              quorvix.Tensor. Array's memory is being shared )" + shared_with +
                                  R"( a host.
                              Any action performed on the host memory will be reflected on this Tensor's memory!
            )";
    // pybind11 copies doc strings, so the temporaries may go.
    cls.def(py::init([](const Port& port) { return Common::tensor_for_port(port); }),
            py::arg("port"), (port_doc + "\n            ").c_str());
    // `wrap_array_as_port_tensor` refuses string, non-contiguous and foreign-order arrays, and
    // warns when the element types differ. When the port's shape is static and needs more elements
    // than the array holds, it throws; when it needs fewer, it warns.
    cls.def(py::init([](const Port& port, const py::array& array) {
                return Common::wrap_array_as_port_tensor(array, port);
            }),
            py::arg("port"), py::arg("array"), array_doc.c_str());
}

void add_port_constructors(py::class_<qx::Tensor, std::shared_ptr<qx::Tensor>>& cls) {
    // Both port kinds get the same pair of constructors. The non-const `Output` reaches the
    // conversion functions in its read-only form.
    add_port_constructor_pair<qx::Output<qx::Node>>(cls, "Output", "wi");
    add_port_constructor_pair<qx::Output<const qx::Node>>(cls, "ConstOutput", "with");
}

void add_constructors(py::class_<qx::Tensor, std::shared_ptr<qx::Tensor>>& cls) {
    // With `shared_memory` set, the array must be C-contiguous, native-order, non-string and
    // writeable, or construction throws. Otherwise the data is copied, and numpy converts other
    // layouts and byte orders first.
    cls.def(py::init([](const py::array& array, bool shared_memory) {
                return shared_memory ? Common::wrap_array_as_tensor(array)
                                     : Common::copy_array_into_new_tensor(array);
            }),
            py::arg("array"), py::arg("shared_memory") = false, Common::utils::conditional_keep_alive<1, 2, 3>(),
            R"(
                Tensor's special constructor.

                :param array: Array to create the tensor from.
                :type array: numpy.array
                :param shared_memory: If `True`, this Tensor memory is being shared with a host.
                                      Any action performed on the host memory is reflected on this Tensor's memory!
                                      If `False`, data is being copied to this Tensor.
                                      Requires data to be C_CONTIGUOUS if `True`.
                                      If the passed array contains strings, the flag must be set to `False'.
                :type shared_memory: bool
            )");

    // With the default dynamic type, the array's own element type is used. The docstring's example
    // passes because 100×8 one-bit u1 elements need exactly the 100 bytes the array holds.
    // `tensor_over_array` asserts the tensor's byte size is no more than the array's.
    cls.def(py::init([](const py::array& array, const Shape& shape, const Type& type) {
                return Common::wrap_array_as_tensor_of(array, shape, type);
            }),
            py::arg("array"), py::arg("shape"), py::arg("type") = qx::element::dynamic,
            R"(
                Another Tensor's special constructor.

                Represents array in the memory with given shape and element type.
                It's recommended to use this constructor only for wrapping array's
                memory with the specific quorvix element type parameter.

                :param array: C_CONTIGUOUS numpy array which will be wrapped in
                              quorvix.Tensor with given parameters (shape
                              and element_type). Array's memory is being shared with a host.
                              Any action performed on the host memory will be reflected on this Tensor's memory!
                :type array: numpy.array
                :param shape: Shape of the new tensor.
                :type shape: quorvix.Shape
                :param type: Element type
                :type type: quorvix.Type

                :Example:
                .. code-block:: python

                    import quorvix as qx
                    import numpy as np

                    arr = np.ones(shape=(100), dtype=np.uint8)

                    t = qx.Tensor(arr, qx.Shape([100, 8]), qx.Type.u1)
            )");

    // Same as the overload above, but the shape is given as a Python sequence of sizes.
    cls.def(py::init([](const py::array& array, const std::vector<size_t>& shape, const Type& type) {
                return Common::wrap_array_as_tensor_of(array, Shape(shape), type);
            }),
            py::arg("array"), py::arg("shape"), py::arg("type") = qx::element::dynamic,
            R"(
                 Another Tensor's special constructor.

                Represents array in the memory with given shape and element type.
                It's recommended to use this constructor only for wrapping array's
                memory with the specific quorvix element type parameter.

                :param array: C_CONTIGUOUS numpy array which will be wrapped in
                              quorvix.Tensor with given parameters (shape
                              and element_type). Array's memory is being shared with a host.
                              Any action performed on the host memory will be reflected on this Tensor's memory!
                :type array: numpy.array
                :param shape: Shape of the new tensor.
                :type shape: list or tuple
                :param type: Element type.
                :type type: quorvix.Type

                :Example:
                .. code-block:: python

                    import quorvix as qx
                    import numpy as np

                    arr = np.ones(shape=(100), dtype=np.uint8)

                    t = qx.Tensor(arr, [100, 8], qx.Type.u1)
            )");

    // The list becomes a numpy array first, so numpy picks the dtype. For example, `[1, 2]`
    // becomes the platform's default integer type, and an unsupported dtype fails in
    // `get_qx_type`.
    cls.def(py::init([](const py::list& list) {
                return Common::copy_array_into_new_tensor(py::array(list));
            }),
            py::arg("list"),
            R"(
                Tensor's special constructor.

                Creates a Tensor from a given Python list.
                Warning: It is always a copy of list's data!

                :param array: list to create the tensor from.
                :type array: list[int, float, str]
            )");

    // Allocates an uninitialised tensor of the given type and shape; no data is copied in.
    cls.def(py::init<const Type&, const Shape&>(), py::arg("type"), py::arg("shape"));
    cls.def(py::init([](const Type& type, const std::vector<size_t>& shape) {
                return qx::Tensor(type, Shape(shape), qx::Allocator());
            }),
            py::arg("type"), py::arg("shape"));
    // The `py::dtype` overloads come before the `py::object` ones, so a dtype instance is used
    // directly. A type object or name, such as `np.float32` or "float32", is first turned into a
    // dtype by `dtype::from_args`.
    cls.def(py::init([](const py::dtype& type, const std::vector<size_t>& shape) {
                return qx::Tensor(Common::type_helpers::get_qx_type(type), Shape(shape), qx::Allocator());
            }),
            py::arg("type"), py::arg("shape"));
    cls.def(py::init([](const py::object& type, const std::vector<size_t>& shape) {
                return qx::Tensor(Common::type_helpers::get_qx_type(py::dtype::from_args(type)), Shape(shape),
                                  qx::Allocator());
            }),
            py::arg("type"), py::arg("shape"));
    cls.def(py::init([](const py::dtype& type, const Shape& shape) {
                return qx::Tensor(Common::type_helpers::get_qx_type(type), shape, qx::Allocator());
            }),
            py::arg("type"), py::arg("shape"));
    cls.def(py::init([](const py::object& type, const Shape& shape) {
                return qx::Tensor(Common::type_helpers::get_qx_type(py::dtype::from_args(type)), shape,
                                  qx::Allocator());
            }),
            py::arg("type"), py::arg("shape"));

    // Port constructors come after the array ones: a call with a port and an array is matched
    // there by its first argument's type.
    add_port_constructors(cls);

    // Region constructors from another tensor with begin and end coordinates, given either as
    // `Coordinate` or as plain lists.
    cls.def(py::init<const qx::Tensor&, const qx::Coordinate&, const qx::Coordinate&>(),
            py::arg("other"), py::arg("begin"), py::arg("end"));
    cls.def(py::init([](const qx::Tensor& other, const std::vector<size_t>& begin,
                        const std::vector<size_t>& end) {
                return qx::Tensor(other, qx::Coordinate(begin), qx::Coordinate(end));
            }),
            py::arg("other"), py::arg("begin"), py::arg("end"));

    // Registered last, because its catch-all parameter would otherwise take arguments meant for
    // the array and list constructors.
    cls.def(py::init(&tensor_from_image), py::arg("image"),
            R"(
                Constructs Tensor from a Pillow Image.

                :param image: Pillow Image to create the tensor from.
                :type image: PIL.Image.Image
                :Example:
                .. code-block:: python

                    from PIL import Image
                    import quorvix as qx

                    img = Image.open("example.jpg")
                    tensor = qx.Tensor(img)
            )");
}

void add_size_members(py::class_<qx::Tensor, std::shared_ptr<qx::Tensor>>& cls) {
    cls.def("get_element_type", Common::copy_result(&qx::Tensor::get_element_type),
            R"(
                Gets Tensor's element type.

                :rtype: quorvix.Type
            )");
    // `reference_internal` keeps the tensor alive while Python holds the returned Type, since the
    // getter returns a reference into it.
    cls.def_property_readonly("element_type", &qx::Tensor::get_element_type,
                              py::return_value_policy::reference_internal,
                              R"(
                                Tensor's element type.

                                :rtype: quorvix.Type
                              )");
    cls.def("get_size", &qx::Tensor::get_size,
            R"(
                Gets Tensor's size as total number of elements.

                :rtype: int
            )");
    cls.def_property_readonly("size", &qx::Tensor::get_size,
                              R"(
                                Tensor's size as total number of elements.

                                :rtype: int
                              )");
    cls.def("get_byte_size", &qx::Tensor::get_byte_size,
            R"(
                Gets Tensor's size in bytes.

                :rtype: int
            )");
    cls.def_property_readonly("byte_size", &qx::Tensor::get_byte_size,
                              R"(
                                Tensor's size in bytes.

                                :rtype: int
                              )");
    cls.def("get_strides", &qx::Tensor::get_strides,
            R"(
                Gets Tensor's strides in bytes.

                :rtype: quorvix.Strides
            )");
    cls.def_property_readonly("strides", &qx::Tensor::get_strides,
                              R"(
                                Tensor's strides in bytes.

                                :rtype: quorvix.Strides
                              )");
}

void add_data_members(py::class_<qx::Tensor, std::shared_ptr<qx::Tensor>>& cls) {
    // Numeric data comes back as a view over the tensor's memory, not a copy, so writes through
    // the array change the tensor. Packed types are shown as flat byte arrays.
    cls.def_property_readonly(
        "data", [](qx::Tensor& self) { return Common::tensor_data_to_array(self, true); },
        R"(
            Access to Tensor's data.

            Returns numpy array with corresponding shape and dtype.

            For tensors with Quorvix specific element type, such as u1, u2, u3, u4, u6 or i4
            it returns linear array, with uint8 / int8 numpy dtype.

            For tensors with string element type, returns a numpy array of bytes
            without any decoding.
            To change the underlaying data use `str_data`/`bytes_data` properties
            or the `copy_from` function.
            Warning: Data of string type is always a copy of underlaying memory!

            :rtype: numpy.array
        )");
    cls.def_property(
        "bytes_data",
        [](const qx::Tensor& self) { return Common::string_tensor_to_bytes_array(self); },
        [](qx::Tensor& self, const py::object& other) {
            // `fill_string_tensor_from_array` accepts only kinds S and U, and requires the same
            // element count as the tensor. Every string is converted before any is stored.
            Common::fill_string_tensor_from_array(self, string_data_array(other));
        },
        R"(
            Access to Tensor's data with string Type in `np.bytes_` dtype.

            Getter returns a numpy array with corresponding shape and dtype.
            Warning: Data of string type is always a copy of underlaying memory!

            Setter fills underlaying Tensor's memory by copying strings from `other`.
            `other` must have the same size (number of elements) as the Tensor.
            Tensor's shape is not changed by performing this operation!
        )");
    cls.def_property(
        "str_data",
        [](const qx::Tensor& self) { return Common::string_tensor_to_str_array(self); },
        [](qx::Tensor& self, const py::object& other) {
            Common::fill_string_tensor_from_array(self, string_data_array(other));
        },
        R"(
            Access to Tensor's data with string Type in `np.str_` dtype.

            Getter returns a numpy array with corresponding shape and dtype.
            Warning: Data of string type is always a copy of underlaying memory!

            Setter fills underlaying Tensor's memory by copying strings from `other`.
            `other` must have the same size (number of elements) as the Tensor.
            Tensor's shape is not changed by performing this operation!
        )");
}

void add_shape_members(py::class_<qx::Tensor, std::shared_ptr<qx::Tensor>>& cls) {
    // `copy_result` is used for this method, while the `shape` property returns a copy by value.
    cls.def("get_shape", Common::copy_result(&qx::Tensor::get_shape),
            R"(
                Gets Tensor's shape.

                :rtype: quorvix.Shape
            )");
    // Both forms take the shape by position only.
    cls.def("set_shape", &qx::Tensor::set_shape,
            R"(
                Sets Tensor's shape.
            )");
    // Lets a plain list or tuple of sizes be passed where a Shape is expected.
    cls.def(
        "set_shape",
        [](qx::Tensor& self, const std::vector<size_t>& shape) { self.set_shape(Shape(shape)); },
        R"(
            Sets Tensor's shape.
        )");
}

void add_copy_members(py::class_<qx::Tensor, std::shared_ptr<qx::Tensor>>& cls) {
    // `copy_to` and `copy_from` each have overloads by argument type; pybind11 chooses between a
    // local Tensor, a RemoteTensor and, for `copy_from`, an array or a list.
    cls.def(
        "copy_to", [](const qx::Tensor& self, qx::Tensor& target) { self.copy_to(target); },
        py::arg("target_tensor"),
        R"(
            Copy tensor's data to a destination tensor. The destination tensor should have the same element type and shape.

            :param target_tensor: The destination tensor to which the data will be copied.
            :type target_tensor: quorvix.Tensor
        )");
    // A remote target is reached through its wrapper's tensor, so the copy runs between two core
    // tensors.
    cls.def(
        "copy_to", [](const qx::Tensor& self, RemoteTensorArg& target) { self.copy_to(target.wrapper->tensor); },
        py::arg("target_tensor"),
        R"(
            Copy tensor's data to a destination remote tensor. The destination remote tensor should have the same element type.
            In case of RoiRemoteTensor, the destination tensor should also have the same shape.

            :param target_tensor: The destination remote tensor to which the data will be copied.
            :type target_tensor: quorvix.RemoteTensor
        )");
    cls.def(
        "copy_from", [](qx::Tensor& self, const qx::Tensor& source) { source.copy_to(self); },
        py::arg("source_tensor"),
        R"(
            Copy source tensor's data to this tensor. Tensors should have the same element type and shape.

            :param source_tensor: The source tensor from which the data will be copied.
            :type source_tensor: quorvix.Tensor
        )");
    // The remote source's wrapped tensor copies itself into this one, the mirror of the remote
    // `copy_to` above.
    cls.def(
        "copy_from", [](qx::Tensor& self, RemoteTensorArg& source) { source.wrapper->tensor.copy_to(self); },
        py::arg("source_tensor"),
        R"(
            Copy source remote tensor's data to this tensor. Tensors should have the same element type.
            In case of RoiTensor, tensors should also have the same shape.

            :param source_tensor: The source remote tensor from which the data will be copied.
            :type source_tensor: quorvix.RemoteTensor
        )");
    constexpr const char* copy_from_source_doc = R"(
            Copy the source to this tensor. This tensor and the source should have the same element type.
            Shape will be adjusted if there is a mismatch.
        )";
    // Unlike the tensor overloads, array and list sources may reshape this tensor when the element
    // types agree; the list is converted by numpy first.
    cls.def("copy_from", &copy_array_into, py::arg("source"), copy_from_source_doc);
    cls.def(
        "copy_from",
        [](qx::Tensor& self, const py::list& source) { copy_array_into(self, py::array(source)); },
        py::arg("source"), copy_from_source_doc);
}

void add_object_members(py::class_<qx::Tensor, std::shared_ptr<qx::Tensor>>& cls) {
    // Whether the tensor is continuous decides elsewhere whether string data is read in place or
    // through a dense copy.
    cls.def("is_continuous", &qx::Tensor::is_continuous,
            R"(
                Reports whether the tensor is continuous or not.

                :return: True if the tensor is continuous, otherwise False.
                :rtype: bool
            )");
    // A copy: writing into a Shape that aliased the tensor's own would change the shape without
    // the memory that goes with it.
    cls.def_property(
        "shape", [](const qx::Tensor& self) { return self.get_shape(); },
        [](qx::Tensor& self, const std::vector<size_t>& shape) { self.set_shape(Shape(shape)); },
        R"(
            Tensor's shape get/set.
        )");

    cls.def("__repr__", &tensor_repr);
    // Built with `qx::Tensor`'s copy constructor, unlike `__deepcopy__`, which allocates and
    // copies the elements.
    cls.def("__copy__", [](const qx::Tensor& self) { return qx::Tensor(self); });
    // The memo dict required by the `copy` protocol is accepted and ignored.
    cls.def("__deepcopy__", [](const qx::Tensor& self, const py::dict&) { return deep_copy(self); });
}

}  // namespace

// The helpers run in this fixed order, so overloads of one name keep the precedence described at
// each registration.
void regclass_Tensor(py::module m) {
    py::class_<qx::Tensor, std::shared_ptr<qx::Tensor>> cls(
        m, "Tensor", "quorvix.Tensor holding either copy of memory or shared host memory.");
    add_constructors(cls);
    add_size_members(cls);
    add_data_members(cls);
    add_shape_members(cls);
    add_copy_members(cls);
    add_object_members(cls);
}
