#pragma once
// Helpers shared by the bindings of the shape-like and vector-like value classes (Dimension,
// PartialShape, Shape, Strides, AxisVector, Coordinate, CoordinateDiff).

#include <cstddef>
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace qx {
class Dimension;
}

namespace py = pybind11;

namespace Common {
namespace shape_helpers {

// The entry addressed by a Python index; a negative index counts from the end once. Python's
// IndexError when no entry is addressed, before anything is read or written.
size_t checked_index(std::int64_t index, size_t size);
size_t checked_index(size_t index, size_t size);

// Whether a dimension equals the dimension of one length made from `length`. The core makes no
// dimension of a length below -1 (it refuses one) and holds none, so such a length equals
// nothing: comparing with a number answers instead of raising.
bool equals_length(const qx::Dimension& dim, std::int64_t length);

// "<" + class name + opening + str(self) + closing. The text comes from the object's own
// __str__, so a Python subclass that overrides it supplies the text; one that returns no str
// raises the binding library's cast error.
std::string repr_from_str(const py::handle& self, const char* opening = ": ", const char* closing = ">");

// Pairwise comparison of the entries with the items of a Python tuple or list. The first
// unequal pair decides, so later items are never converted.
template <class Entries, class Equal>
bool items_equal(const Entries& entries, const py::sequence& items, Equal equal) {
    if (items.size() != entries.size())
        return false;
    size_t i = 0;
    for (const auto& entry : entries) {
        if (!equal(entry, items[i++]))
            return false;
    }
    return true;
}

// Registers __setitem__, __getitem__, __len__ and __iter__, in that order, for the vector-like
// classes. Keys are unsigned, so pybind11 refuses negative keys and slices with TypeError; keys
// past the end raise IndexError instead of reaching outside the entries.
template <class Sequence, class PyClass>
void def_indexed_sequence(PyClass& cls) {
    using Value = typename Sequence::value_type;
    cls.def("__setitem__", [](Sequence& self, size_t key, Value value) {
        self[checked_index(key, self.size())] = value;
    });
    cls.def("__getitem__", [](const Sequence& self, size_t key) {
        return self[checked_index(key, self.size())];
    });
    cls.def("__len__", [](const Sequence& self) { return self.size(); });
    cls.def(
        "__iter__",
        [](const Sequence& self) { return py::make_iterator(self.begin(), self.end()); },
        py::keep_alive<0, 1>());
}

}  // namespace shape_helpers
}  // namespace Common
