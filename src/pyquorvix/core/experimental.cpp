/*
 * Adds an experimental submodule to a given module and binds four core functions into it. Two of
 * them evaluate lower and upper value bounds, either as a partial shape or as a pair of tensors.
 * The other two change a tensor descriptor's element type, or its element type and partial shape.
 * Each binding passes the C++ function pointer as is, so pybind11 converts the arguments and
 * results, with pybind11/stl.h included for standard-library types.
 */
#include "core/experimental.hpp"

#include <pybind11/stl.h>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/descriptor_tensor.hpp"
#include "quorvix/base/partial_shape.hpp"

void regmodule_experimental(py::module m) {
    // def_submodule adds a module named experimental to m as an attribute, with the given
    // docstring. Its full name is m's name followed by ".experimental".
    py::module_ experimental = m.def_submodule("experimental", "quorvix.experimental submodule");
    // Each function is bound by its address, which needs it to have a single overload. py::arg
    // fixes the Python keyword names, and success comes back as a bool, as the docstring says.
    experimental.def("evaluate_as_partial_shape", &qx::util::evaluate_as_partial_shape, py::arg("output"),
                     py::arg("partial_shape"), R"(
                    Evaluates lower and upper value estimations for the output tensor.
                    The estimation will be represented as a partial shape object,
                    using Dimension(min, max) for each element.

                    :param output: Node output pointing to the tensor for estimation.
                    :type output: quorvix.Output
                    :param partial_shape: The resulting estimation will be stored in this PartialShape.
                    :type partial_shape: quorvix.PartialShape
                    :return: True if estimation evaluation was successful, false otherwise.
                    :rtype: bool
                )");
    // Takes only the output. The two bounds come back to Python as a tuple of tensors.
    experimental.def("evaluate_both_bounds", &qx::util::evaluate_both_bounds, py::arg("output"), R"(
                    Evaluates lower and upper value estimations of the output tensor.
                    It traverses the graph upwards to deduce the estimation.

                    :param output: Node output pointing to the tensor for estimation.
                    :type output: quorvix.Output
                    :return: Tensors representing the lower and upper bound value estimations.
                    :rtype: tuple[quorvix.Tensor, quorvix.Tensor]
                )");
    // Changes the descriptor in place and returns nothing to Python.
    experimental.def("set_element_type", &qx::descriptor::set_element_type, py::arg("tensor"),
                     py::arg("element_type"), R"(
                    Sets element type for a tensor descriptor in the QX model graph.

                    :param tensor: The tensor descriptor whose element type is to be set.
                    :type tensor: quorvix.DescriptorTensor
                    :param element_type: A new element type of the tensor descriptor.
                    :type element_type: quorvix.Type
                )");
    // Like set_element_type, plus a new partial shape as the third argument.
    experimental.def("set_tensor_type", &qx::descriptor::set_tensor_type, py::arg("tensor"),
                     py::arg("element_type"), py::arg("partial_shape"), R"(
                    Changes element type and partial shape of a tensor descriptor in the QX model graph.

                    :param tensor: The tensor descriptor whose element type is to be set.
                    :type tensor: quorvix.DescriptorTensor
                    :param element_type: A new element type of the tensor descriptor.
                    :type element_type: quorvix.Type
                    :param partial_shape: A new partial shape of the tensor descriptor.
                    :type partial_shape: quorvix.PartialShape
                )");
}
