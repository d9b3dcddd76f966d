/*
 * Registers the Python PartialShape class. It can be built from a Shape, another PartialShape, a
 * list, a tuple or a string, and its shape tests and bounds come straight from the core. Every
 * index goes through shape_helpers::checked_index before the signed subscript, and slices copy the
 * chosen dimensions into a new shape. Iteration hands out references into the shape, which stays
 * alive while the iterator lives. Equality is defined against shapes and against Python tuples and
 * lists.
 */
#include "graph/partial_shape.hpp"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "core/common.hpp"
#include "graph/shape_helpers.hpp"
#include "quorvix/base/partial_shape.hpp"

namespace {

using value_type = qx::Dimension::value_type;

// A tuple or list compared with a shape: only a static shape has integer dimensions to compare.
bool equals_items(const qx::PartialShape& self, const py::sequence& items) {
    // Only a static shape has integer dimensions to compare, so a dynamic one raises instead of
    // returning False. py::str of the type gives text such as <class 'tuple'>, which ends the
    // message.
    if (!self.is_static())
        throw py::type_error("Cannot compare dynamic shape with " +
                             py::str(py::type::handle_of(items)).cast<std::string>());
    // Each item is cast to the dimension value type when it is reached, so an item that is not an
    // integer raises a cast error rather than comparing unequal.
    return Common::shape_helpers::items_equal(self, items, [](const qx::Dimension& d, py::handle item) {
        return Common::shape_helpers::equals_length(d, item.cast<value_type>());
    });
}

qx::PartialShape slice_of(const qx::PartialShape& self, const py::slice& slice) {
    // compute resolves negative and omitted bounds against the rank and yields the item count. If
    // it fails, the Python error it set is rethrown.
    size_t start = 0, stop = 0, step = 0, count = 0;
    if (!slice.compute(self.size(), &start, &stop, &step, &count))
        throw py::error_already_set();
    // The result is sized to count before filling, so the loop can assign by position; a count of
    // 0 leaves it at zero size.
    qx::PartialShape result;
    result.resize(count);
    // step is unsigned, so a negative step wraps and still moves start backwards. For
    // [1,2,3,4][::-2], compute gives start 3, step -2 and count 2; adding the step takes start to
    // 1, so the result is [4,2].
    for (size_t i = 0; i < count; ++i, start += step)
        result[static_cast<std::ptrdiff_t>(i)] = self[static_cast<std::ptrdiff_t>(start)];
    return result;
}

}  // namespace

void regclass_graph_PartialShape(py::module m) {
    py::class_<qx::PartialShape, std::shared_ptr<qx::PartialShape>> shape(
        m, "PartialShape", "quorvix.PartialShape wraps qx::PartialShape");

    // pybind11 tries these overloads in registration order. A tuple is turned into a list so that
    // both sequence kinds go through partial_shape_from_sequence, and a string is parsed by the
    // core.
    shape.def(py::init([](const qx::Shape& s) { return qx::PartialShape(s); }));
    shape.def(py::init([](const qx::PartialShape& s) { return qx::PartialShape(s); }));
    shape.def(py::init([](const py::list& dims) { return Common::partial_shape_from_sequence(dims); }));
    shape.def(py::init([](const py::tuple& dims) {
        return Common::partial_shape_from_sequence(py::list(dims));
    }));
    shape.def(py::init([](const std::string& text) { return qx::PartialShape(text); }),
              py::arg("shape"));

    // This overload takes a Dimension with a default, so dynamic() with no argument gives a shape
    // of undefined rank.
    shape.def_static("dynamic",
                     &qx::PartialShape::dynamic,
                     py::arg("rank") = qx::Dimension(),
                     R"(
                        Construct a PartialShape with the given rank and all dimensions are dynamic.

                        :param rank: The rank of the PartialShape. This is the number of dimensions in the shape.
                        :type rank: quorvix.Dimension
                        :return: A PartialShape with the given rank (or undefined rank if not provided), and all dimensions are dynamic.
                     )");
    // An integer rank is wrapped in a Dimension, so dynamic(3) gives a rank-3 shape whose every
    // dimension is dynamic.
    shape.def_static(
        "dynamic",
        [](value_type rank) { return qx::PartialShape::dynamic(qx::Dimension(rank)); },
        py::arg("rank"),
        R"(
            Construct a PartialShape with the given rank and all dimensions are dynamic.

            :param rank: The rank of the PartialShape. This is the number of dimensions in the shape.
            :type rank: int
            :return: A PartialShape with the given rank, and all dimensions are dynamic.
        )");

    shape.def_property_readonly("is_dynamic",
                                &qx::PartialShape::is_dynamic,
                                R"(
                                    False if this shape is static, else True.
                                    A shape is considered static if it has static rank,
                                    and all dimensions of the shape are static.
                                )");
    shape.def_property_readonly("is_static",
                                &qx::PartialShape::is_static,
                                R"(
                                    True if this shape is static, else False.
                                    A shape is considered static if it has static rank,
                                    and all dimensions of the shape are static.
                                )");
    shape.def_property_readonly("rank",
                                &qx::PartialShape::rank,
                                R"(
                                    The rank of the shape.
                                )");
    shape.def_property_readonly("all_non_negative",
                                &qx::PartialShape::all_non_negative,
                                R"(
                                    True if all static dimensions of the tensor are
                                    non-negative, else False.
                                )");

    shape.def("compatible",
              &qx::PartialShape::compatible,
              py::arg("shape"),
              R"(
                Check whether this shape is compatible with the argument, i.e.,
                whether it is possible to merge them.

                :param shape: The shape to be checked for compatibility with this shape.
                :type shape: quorvix.PartialShape
                :return: True if this shape is compatible with s, else False.
                :rtype: bool
              )");
    shape.def("refines",
              &qx::PartialShape::refines,
              py::arg("shape"),
              R"(
                Check whether this shape is a refinement of the argument.

                :param shape: The shape which is being compared against this shape.
                :type shape: quorvix.PartialShape
                :return: True if this shape refines s, else False.
                :rtype: bool
              )");
    shape.def("relaxes",
              &qx::PartialShape::relaxes,
              py::arg("shape"),
              R"(
                Check whether this shape is a relaxation of the argument.

                :param shape: The shape which is being compared against this shape.
                :type shape: quorvix.PartialShape
                :return: True if this shape relaxes s, else False.
                :rtype: bool
              )");
    shape.def("same_scheme",
              &qx::PartialShape::same_scheme,
              py::arg("shape"),
              R"(
                Check whether this shape represents the same scheme as the argument.

                :param shape: The shape which is being compared against this shape.
                :type shape: quorvix.PartialShape
                :return: True if shape represents the same scheme as s, else False.
                :rtype: bool
              )");
    shape.def("get_max_shape",
              &qx::PartialShape::get_max_shape,
              R"(
                :return: Get the max bounding shape.
                :rtype: quorvix.Shape
              )");
    shape.def("get_min_shape",
              &qx::PartialShape::get_min_shape,
              R"(
                :return: Get the min bounding shape.
                :rtype: quorvix.Shape
              )");
    shape.def("get_shape",
              &qx::PartialShape::get_shape,
              R"(
                :return: Get the unique shape.
                :rtype: quorvix.Shape
              )");
    shape.def("to_shape",
              &qx::PartialShape::to_shape,
              R"(
                :return: Get the unique shape.
                :rtype: quorvix.Shape
              )");
    shape.def(
        "get_dimension",
        [](const qx::PartialShape& self, size_t index) {
            // The index is a size_t, so a negative Python integer fails argument conversion here.
            // __getitem__ below takes a signed index and leaves negative values to checked_index.
            return self[static_cast<std::ptrdiff_t>(Common::shape_helpers::checked_index(index, self.size()))];
        },
        py::arg("index"),
        R"(
            Get the dimension at specified index of a partial shape.

            :param index: The index of dimension.
            :type index: int
            :return: Get the particular dimension of a partial shape.
            :rtype: quorvix.Dimension
        )");

    shape.def("__len__", &qx::PartialShape::size);
    shape.def("__getitem__", [](const qx::PartialShape& self, std::int64_t index) {
        return self[static_cast<std::ptrdiff_t>(Common::shape_helpers::checked_index(index, self.size()))];
    });
    // The slice is a new shape, so later changes to it do not reach this one.
    shape.def("__getitem__", [](const qx::PartialShape& self, const py::slice& slice) {
        return slice_of(self, slice);
    });
    // Both setters check the index before writing. An integer is turned into a Dimension first,
    // while the next overload stores its Dimension argument as it is.
    shape.def("__setitem__", [](qx::PartialShape& self, size_t index, value_type value) {
        const auto i = Common::shape_helpers::checked_index(index, self.size());
        self[static_cast<std::ptrdiff_t>(i)] = qx::Dimension(value);
    });
    shape.def("__setitem__", [](qx::PartialShape& self, size_t index, const qx::Dimension& value) {
        const auto i = Common::shape_helpers::checked_index(index, self.size());
        self[static_cast<std::ptrdiff_t>(i)] = value;
    });
    // Items refer to the dimensions stored in the shape, so changes made through them (a
    // symbol set on an item) reach the shape.
    shape.def(
        "__iter__",
        [](qx::PartialShape& self) {
            // keep_alive<0, 1> ties the shape to the returned iterator, so iterating a temporary
            // shape keeps the referenced dimensions in existence.
            return py::make_iterator<py::return_value_policy::reference_internal>(self.begin(),
                                                                                   self.end());
        },
        py::keep_alive<0, 1>());

    // With py::is_operator, an argument type that fits no overload yields NotImplemented, and
    // Python falls back to its default comparison. A Shape is compared after conversion to a
    // PartialShape.
    shape.def(
        "__eq__",
        [](const qx::PartialShape& self, const qx::PartialShape& other) { return self == other; },
        py::is_operator());
    shape.def(
        "__eq__",
        [](const qx::PartialShape& self, const qx::Shape& other) {
            return self == qx::PartialShape(other);
        },
        py::is_operator());
    shape.def(
        "__eq__",
        [](const qx::PartialShape& self, const py::tuple& other) { return equals_items(self, other); },
        py::is_operator());
    shape.def(
        "__eq__",
        [](const qx::PartialShape& self, const py::list& other) { return equals_items(self, other); },
        py::is_operator());

    shape.def("__copy__", [](const qx::PartialShape& self) { return qx::PartialShape(self); });
    // The memo dict is accepted and ignored; both copy hooks return an independent PartialShape.
    shape.def(
        "__deepcopy__",
        [](const qx::PartialShape& self, const py::dict&) { return qx::PartialShape(self); },
        py::arg("memo"));

    shape.def("to_string", &qx::PartialShape::to_string);
    // __str__ writes the shape with the core stream operator, while to_string is a separate core
    // call.
    shape.def("__str__", [](const qx::PartialShape& self) {
        std::ostringstream ss;
        ss << self;
        return ss.str();
    });
    shape.def("__repr__", [](const py::object& self) { return Common::shape_helpers::repr_from_str(self); });
}
