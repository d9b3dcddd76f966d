// Python lists of dimensions as partial shapes.

#include <cstdint>
#include <string>

#include "core/common.hpp"
#include "quorvix/core/partial_shape.hpp"

namespace {

std::string type_text(const py::handle& obj) {
    return py::str(py::type::handle_of(obj)).cast<std::string>();
}

// A (lower, upper) pair given as a list or a tuple.
qx::Dimension bounded_dimension(const py::handle& item) {
    const auto bounds = py::list(py::reinterpret_borrow<py::object>(item));
    if (bounds.size() != 2)
        throw py::type_error(
            "Two elements are expected in tuple(lower, upper) for dynamic dimension, but " +
            std::to_string(bounds.size()) + " elements were given.");
    if (!py::isinstance<py::int_>(bounds[0]) || !py::isinstance<py::int_>(bounds[1]))
        throw py::type_error("Incorrect pair of types (" + type_text(bounds[0]) + ", " +
                             type_text(bounds[1]) + ") for dynamic dimension, ints are expected.");
    return qx::Dimension(bounds[0].cast<std::int64_t>(), bounds[1].cast<std::int64_t>());
}

qx::Dimension dimension_from_item(const py::handle& item) {
    if (py::isinstance<py::int_>(item))
        return qx::Dimension(item.cast<std::int64_t>());
    if (py::isinstance<py::str>(item))
        return qx::Dimension(item.cast<std::string>());
    if (py::isinstance<qx::Dimension>(item))
        return item.cast<qx::Dimension>();
    if (py::isinstance<py::list>(item) || py::isinstance<py::tuple>(item))
        return bounded_dimension(item);
    throw py::type_error("Incorrect type " + type_text(item) +
                         " for dimension. Expected types are: int, str, quorvix.Dimension, "
                         "list/tuple with lower and upper values for dynamic dimension.");
}

}  // namespace

namespace Common {

qx::PartialShape partial_shape_from_sequence(const py::list& dims) {
    qx::PartialShape shape;
    // Indexed against the current length with an owned item, as Python iterates a list:
    // reading an item may run Python code (the __iter__ of a tuple subclass) that changes the
    // list, and a walk over the list's item array would then read freed memory.
    for (size_t i = 0; i < dims.size(); ++i) {
        const py::object item = dims[i];
        shape.push_back(dimension_from_item(item));
    }
    return shape;
}

}  // namespace Common
