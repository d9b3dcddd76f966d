/*
 * Exposes qx::Dimension to Python as Dimension. Constructors cover the default form, a single
 * static value, an inclusive min/max range and a parsed string, and most methods and properties
 * forward directly to the matching C++ member. Equality has two overloads, one for another
 * Dimension and one for a plain int. str streams the dimension, while repr is left to
 * repr_from_str.
 */
#include "graph/dimension.hpp"

#include <memory>
#include <sstream>
#include <string>

#include "graph/shape_helpers.hpp"
#include "quorvix/base/dimension.hpp"
#include "quorvix/base/symbol.hpp"

void regclass_graph_Dimension(py::module m) {
    using value_type = qx::Dimension::value_type;
    py::class_<qx::Dimension, std::shared_ptr<qx::Dimension>> dim(
        m, "Dimension", "quorvix.Dimension wraps qx::Dimension");

    dim.def(py::init<>());
    dim.def(py::init<value_type>(),
            py::arg("dimension"),
            R"(
                Construct a static dimension.

                :param dimension: Value of the dimension.
                :type dimension: int
            )");
    // Both bounds are inclusive, so Dimension(1, 4) admits the lengths 1, 2, 3 and 4.
    dim.def(py::init<value_type, value_type>(),
            py::arg("min_dimension"),
            py::arg("max_dimension"),
            R"(
                Construct a dynamic dimension with bounded range.

                :param min_dimension: The lower inclusive limit for the dimension.
                :type min_dimension: int
                :param max_dimension: The upper inclusive limit for the dimension.
                :type max_dimension: int
            )");
    // Parsing is done by qx::Dimension's string constructor, so its rules and its errors for
    // unreadable text are those of that constructor.
    dim.def(py::init([](const std::string& str) { return qx::Dimension(str); }),
            py::arg("str"),
            R"(
                Construct a dimension from string.

                :param str: String to parse to dimension.
                :type str: str
            )");

    // A static factory, reachable as Dimension.dynamic() without an instance.
    dim.def_static("dynamic", &qx::Dimension::dynamic);

    // is_dynamic and is_static are read-only properties and are used without parentheses.
    dim.def_property_readonly("is_dynamic",
                              &qx::Dimension::is_dynamic,
                              R"(
                                Check if Dimension is dynamic.

                                :return: True if dynamic, else False.
                                :rtype: bool
                              )");
    dim.def_property_readonly("is_static",
                              &qx::Dimension::is_static,
                              R"(
                                Check if Dimension is static.

                                :return: True if static, else False.
                                :rtype: bool
                              )");

    dim.def(
        "__eq__",
        [](const qx::Dimension& self, const qx::Dimension& other) {
            // Only the intervals are compared, so two dimensions with the same range but different
            // symbols compare equal.
            return self.get_interval() == other.get_interval();
        },
        py::is_operator());
    dim.def(
        "__eq__",
        [](const qx::Dimension& self, value_type other) {
            // An int is compared through equals_length; is_operator makes an argument matching
            // neither overload return NotImplemented, so Python can try the other operand's
            // comparison.
            return Common::shape_helpers::equals_length(self, other);
        },
        py::is_operator());

    // len() returns the static length from get_length; per the docstring below, it is valid only
    // for a static, non-negative dimension.
    dim.def("__len__", &qx::Dimension::get_length);
    dim.def("get_length",
            &qx::Dimension::get_length,
            R"(
                Return this dimension as integer.
                This dimension must be static and non-negative.

                :return: Value of the dimension.
                :rtype: int
            )");
    // get_min_length and get_max_length give the two ends of the range; the min_length and
    // max_length properties below forward to the same methods.
    dim.def("get_min_length",
            &qx::Dimension::get_min_length,
            R"(
                Return this dimension's min_dimension as integer.
                This dimension must be dynamic and non-negative.

                :return: Value of the dimension.
                :rtype: int
            )");
    dim.def("get_max_length",
            &qx::Dimension::get_max_length,
            R"(
                Return this dimension's max_dimension as integer.
                This dimension must be dynamic and non-negative.

                :return: Value of the dimension.
                :rtype: int
            )");
    dim.def_property_readonly("min_length",
                              &qx::Dimension::get_min_length,
                              R"(
                                Return this dimension's min_dimension as integer.
                                This dimension must be dynamic and non-negative.

                                :return: Value of the dimension.
                                :rtype: int
                              )");
    dim.def_property_readonly("max_length",
                              &qx::Dimension::get_max_length,
                              R"(
                                Return this dimension's max_dimension as integer.
                                This dimension must be dynamic and non-negative.

                                :return: Value of the dimension.
                                :rtype: int
                              )");

    // has_symbol, get_symbol and set_symbol forward to the C++ methods; per the docstring,
    // get_symbol returns None when no symbol is set.
    dim.def("has_symbol",
            &qx::Dimension::has_symbol,
            R"(
                Check if Dimension has meaningful symbol.

                :return: True if symbol was set, else False.
                :rtype: bool
            )");
    dim.def("get_symbol",
            &qx::Dimension::get_symbol,
            R"(
                Return this dimension's symbol as Symbol object.

                :return: The symbol of the dimension, or None if it has none.
                :rtype: quorvix.Symbol
            )");
    dim.def("set_symbol",
            &qx::Dimension::set_symbol,
            py::arg("symbol"),
            R"(
                Sets provided Symbol as this dimension's symbol.

                :param symbol: The symbol to set.
                :type symbol: quorvix.Symbol
            )");

    // same_scheme, compatible, relaxes and refines each take another Dimension and forward it
    // unchanged; per the docstrings, relaxes and refines mirror each other, so a.relaxes(b) equals
    // b.refines(a).
    dim.def("same_scheme",
            &qx::Dimension::same_scheme,
            py::arg("dim"),
            R"(
                Check whether this dimension has the same scheme as the argument.

                :param dim: The other dimension to compare this dimension to.
                :type dim: Dimension
                :return: True if this dimension and dim are both dynamic,
                         or if they are both static and equal, otherwise False.
                :rtype: bool
            )");
    dim.def("compatible",
            &qx::Dimension::compatible,
            py::arg("dim"),
            R"(
                Check whether this dimension is capable of being merged
                with the argument dimension.

                :param dim: The dimension to compare this dimension with.
                :type dim: Dimension
                :return: True if this dimension is compatible with d, else False.
                :rtype: bool
            )");
    dim.def("relaxes",
            &qx::Dimension::relaxes,
            py::arg("dim"),
            R"(
                Check whether this dimension is a relaxation of the argument.
                This dimension relaxes (or is a relaxation of) d if:

                (1) this and d are static and equal
                (2) this dimension contains d dimension

                this.relaxes(d) is equivalent to d.refines(this).

                :param dim: The dimension to compare this dimension with.
                :type dim: Dimension
                :return: True if this dimension relaxes d, else False.
                :rtype: bool
            )");
    dim.def("refines",
            &qx::Dimension::refines,
            py::arg("dim"),
            R"(
                Check whether this dimension is a refinement of the argument.
                This dimension refines (or is a refinement of) d if:

                (1) this and d are static and equal
                (2) d dimension contains this dimension

                this.refines(d) is equivalent to d.relaxes(this).

                :param dim: The dimension to compare this dimension with.
                :type dim: Dimension
                :return: True if this dimension refines d, else False.
                :rtype: bool
            )");
    // to_string calls the member function, whereas __str__ below goes through operator<<.
    dim.def("to_string",
            &qx::Dimension::to_string,
            R"(
                Return the dimension in its text form.

                :return: Text form of the dimension.
                :rtype: str
            )");

    // Writes the dimension with its stream operator into a string stream and returns the collected
    // text.
    dim.def("__str__", [](const qx::Dimension& self) {
        std::ostringstream ss;
        ss << self;
        return ss.str();
    });
    // repr_from_str is handed the Python object rather than the C++ Dimension.
    dim.def("__repr__", [](const py::object& self) { return Common::shape_helpers::repr_from_str(self); });
}
