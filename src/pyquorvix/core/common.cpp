// Small helpers shared by every binding unit.

#include "core/common.hpp"

#include <cstdint>
#include <sstream>
#include <string>

#include "quorvix/base/except.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/core/serialize.hpp"
#include "utils/utils.hpp"

namespace Common {

namespace {

// A (lower, upper) pair given as a list or a tuple.
qx::Dimension bounded_dimension(const py::handle& item) {
    // Copying through py::list accepts a list and a tuple alike, so both forms go through one size
    // check and one type check. The item is borrowed because the caller still owns its reference.
    const auto bounds = py::list(py::reinterpret_borrow<py::object>(item));
    // Exactly two bounds are required: (1, 10) becomes a dimension from 1 to 10, while (5,) fails
    // with "1 elements were given."
    if (bounds.size() != 2)
        throw py::type_error(
            "Two elements are expected in tuple(lower, upper) for dynamic dimension, but " +
            std::to_string(bounds.size()) + " elements were given.");
    // Both bounds must be Python ints, so a pair such as (1.0, 4) is refused here, before any
    // conversion.
    if (!py::isinstance<py::int_>(bounds[0]) || !py::isinstance<py::int_>(bounds[1]))
        throw py::type_error("Incorrect pair of types (" + type_text(bounds[0]) + ", " +
                             type_text(bounds[1]) + ") for dynamic dimension, ints are expected.");
    // Each bound is converted on its own, and the text names which bound a conversion error refers
    // to.
    return qx::Dimension(utils::int64_from_py_int(bounds[0], "the lower bound of a dimension"),
                         utils::int64_from_py_int(bounds[1], "the upper bound of a dimension"));
}

// The checks run in a fixed order (int, str, Dimension, list or tuple), and the first one that
// matches decides the conversion.
qx::Dimension dimension_from_item(const py::handle& item) {
    if (py::isinstance<py::int_>(item))
        return qx::Dimension(utils::int64_from_py_int(item, "the dimension"));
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

// For example, an int gives "<class 'int'>", which includes the module path for classes outside
// builtins.
std::string type_text(const py::handle& obj) {
    return py::str(py::type::handle_of(obj)).cast<std::string>();
}

// Only the bare __name__ is used, so the module prefix that type_text shows is left out.
std::string py_class_name(const py::handle& obj) {
    return py::str(py::type::handle_of(obj).attr("__name__"));
}

std::string class_name_repr(const py::handle& obj) {
    return "<" + py_class_name(obj) + ">";
}

// The separator goes only between items, so three ports joined by ",\n" give "a,\nb,\nc" with no
// trailing separator.
std::string join_output_reprs(const std::vector<qx::Output<const qx::Node>>& ports, const std::string& separator) {
    std::string text;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i > 0)
            text += separator;
        // Each port is cast to a Python object so that its own bound __repr__ produces the text.
        text += py::repr(py::cast(ports[i])).cast<std::string>();
    }
    return text;
}

std::string outputs_repr(const qx::Node& node) {
    // The reference policy keeps Python from taking ownership of a node that C++ still owns.
    const py::object self = py::cast(&node, py::return_value_policy::reference);
    std::ostringstream text;
    text << "<" << py_class_name(self) << ": '" << node.get_friendly_name() << "' (";
    // Each output's partial shape is written by its stream operator, and a comma goes before every
    // shape except the first.
    for (size_t i = 0; i < node.get_output_size(); ++i)
        text << (i ? ", " : "") << node.get_output_partial_shape(i);
    text << ")>";
    return text.str();
}

// The three names are compared as whole strings, so "ir_v10" or "IR_V10 " both fall through to the
// exception.
qx::IRVersion ir_version_from_string(const std::string& version) {
    if (version == "UNSPECIFIED")
        return qx::IRVersion::UNSPECIFIED;
    if (version == "IR_V10")
        return qx::IRVersion::IR_V10;
    if (version == "IR_V11")
        return qx::IRVersion::IR_V11;
    // QX_THROW raises, which is why no return follows it.
    QX_THROW("Invoked with wrong version argument: '", version,
             "'! The supported versions are: 'UNSPECIFIED'(default), 'IR_V10', 'IR_V11'.");
}

// Dimensions are appended in list order, so an empty list returns the default-constructed shape
// untouched.
qx::PartialShape partial_shape_from_sequence(const py::list& dims) {
    qx::PartialShape shape;
    // Indexed against the current length with an owned item, as Python iterates a list:
    // reading an item may run Python code (the __iter__ of a tuple subclass) that changes the
    // list, and a walk over the list's item array would then read freed memory.
    for (size_t i = 0; i < dims.size(); ++i) {
        // Holding an owned reference keeps this item alive even if converting it removes the item
        // from the list.
        const py::object item = dims[i];
        shape.push_back(dimension_from_item(item));
    }
    return shape;
}

}  // namespace Common
