#include "graph/shape.hpp"

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "graph/shape_helpers.hpp"
#include "quorvix/base/dimension.hpp"
#include "quorvix/base/shape.hpp"

namespace {

using value_type = qx::Dimension::value_type;

// Entries and items compare as the dimensions of one length that the signed numbers make,
// as partial shapes compare them. Those are equal exactly when the numbers are (-1, the unknown
// length, equals only -1), so the numbers are compared without building dimensions, which the
// core refuses for numbers below -1 (an entry past the signed range, a negative item).
bool equals_items(const qx::Shape& self, const py::sequence& items) {
    return Common::shape_helpers::items_equal(self, items, [](size_t entry, py::handle item) {
        return static_cast<value_type>(entry) == item.cast<value_type>();
    });
}

qx::Shape slice_of(const qx::Shape& self, const py::slice& slice) {
    size_t start = 0, stop = 0, step = 0, count = 0;
    if (!slice.compute(self.size(), &start, &stop, &step, &count))
        throw py::error_already_set();
    qx::Shape result(count, 0);
    for (size_t i = 0; i < count; ++i, start += step)
        result[static_cast<std::ptrdiff_t>(i)] = self[static_cast<std::ptrdiff_t>(start)];
    return result;
}

std::ptrdiff_t entry_of(const qx::Shape& self, size_t key) {
    return static_cast<std::ptrdiff_t>(Common::shape_helpers::checked_index(key, self.size()));
}

}  // namespace

void regclass_graph_Shape(py::module m) {
    py::class_<qx::Shape, std::shared_ptr<qx::Shape>> shape(m, "Shape", "quorvix.Shape wraps qx::Shape");

    shape.def(py::init<>());
    shape.def(py::init<const std::vector<size_t>&>(), py::arg("axis_lengths"));
    shape.def(py::init<const qx::Shape&>(), py::arg("axis_lengths"));
    shape.def(py::init<const std::string&>(), py::arg("shape"));

    shape.def(
        "__eq__",
        [](const qx::Shape& self, const qx::Shape& other) { return self == other; },
        py::is_operator());
    shape.def(
        "__eq__",
        [](const qx::Shape& self, const py::tuple& other) { return equals_items(self, other); },
        py::is_operator());
    shape.def(
        "__eq__",
        [](const qx::Shape& self, const py::list& other) { return equals_items(self, other); },
        py::is_operator());

    shape.def("__len__", [](const qx::Shape& self) { return self.size(); });
    // A negative length would wrap around to a huge unsigned one: the core refuses it.
    shape.def("__setitem__", [](qx::Shape& self, size_t key, value_type value) {
        self[entry_of(self, key)] = qx::axis_length(value);
    });
    shape.def("__setitem__", [](qx::Shape& self, size_t key, const qx::Dimension& value) {
        const auto entry = entry_of(self, key);
        self[entry] = static_cast<size_t>(value.get_length());
    });
    shape.def("__getitem__", [](const qx::Shape& self, std::int64_t key) {
        return self[static_cast<std::ptrdiff_t>(Common::shape_helpers::checked_index(key, self.size()))];
    });
    shape.def("__getitem__", [](const qx::Shape& self, const py::slice& slice) {
        return slice_of(self, slice);
    });
    shape.def(
        "__iter__",
        [](const qx::Shape& self) { return py::make_iterator(self.begin(), self.end()); },
        py::keep_alive<0, 1>());

    shape.def("__str__", [](const qx::Shape& self) {
        std::ostringstream ss;
        ss << self;
        return ss.str();
    });
    shape.def("__repr__", [](const py::object& self) { return Common::shape_helpers::repr_from_str(self); });
    shape.def("to_string", &qx::Shape::to_string);
}
