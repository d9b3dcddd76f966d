/*
 * Registers the util submodule. numpy_to_c returns the data address of any buffer-protocol object
 * as a capsule. replace_output_update_name and the three replace_node overloads forward directly
 * to qx. deprecation_warning forwards to Common::utils with defaults for all arguments but the
 * name.
 */
#include "graph/util.hpp"

#include <cstdint>
#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "quorvix/core/graph_util.hpp"
#include "utils/utils.hpp"

namespace {

// The address of the array's data as an unnamed capsule (None for a null address). The capsule
// does not hold the array: the address is valid only while the array and its data are.
py::object numpy_to_c(const py::array& array) {
    // The buffer is requested with strides and format, so non-contiguous arrays are accepted and
    // only the start address is taken.
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0)
        throw py::error_already_set();
    void* data = view.buf;
    // The view is released before the capsule is made, so nothing keeps the buffer exported while
    // the pointer is in use.
    PyBuffer_Release(&view);
    if (!data)
        return py::none();
    // The capsule is created with no name and no destructor, and reinterpret_steal adopts the new
    // reference that PyCapsule_New returns.
    return py::reinterpret_steal<py::object>(PyCapsule_New(data, nullptr, nullptr));
}

}  // namespace

void regmodule_graph_util(py::module m) {
    using NodePtr = std::shared_ptr<qx::Node>;
    py::module util = m.def_submodule("util", "quorvix.utils");

    util.def("numpy_to_c", &numpy_to_c);
    util.def("replace_output_update_name", &qx::replace_output_update_name, py::arg("output"),
             py::arg("target_output"));
    // pybind11 tries these overloads in registration order: a single node as the replacement, then
    // an output vector, then a node plus outputs_order.
    util.def("replace_node", py::overload_cast<const NodePtr&, const NodePtr&>(&qx::replace_node),
             py::arg("target"), py::arg("replacement"));
    util.def("replace_node", py::overload_cast<const NodePtr&, const qx::OutputVector&>(&qx::replace_node),
             py::arg("target"), py::arg("replacement"));
    util.def("replace_node",
             py::overload_cast<const NodePtr&, const NodePtr&, const std::vector<int64_t>&>(
                 &qx::replace_node),
             py::arg("target"), py::arg("replacement"), py::arg("outputs_order"));
    // The defaults let a caller pass only function_name; stacklevel 2 is the default depth.
    util.def("deprecation_warning", &Common::utils::deprecation_warning, py::arg("function_name"),
             py::arg("version") = "", py::arg("message") = "", py::arg("stacklevel") = 2, R"(
                Prints deprecation warning "{function_name} is deprecated and will be removed in version {version}. {message}".

                :param function_name: The name of the deprecated function.
                :param version: The version in which the code will be removed.
                :param message: A message explaining why the function is deprecated.
                :param stacklevel: How many layers should be propagated.
             )");
}
