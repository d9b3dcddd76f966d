#pragma once
// Item access, length and iteration shared by the vector-like value classes (AxisVector,
// Coordinate, CoordinateDiff). Keys are unsigned, so pybind11 refuses negative keys and slices
// with TypeError; keys past the end raise IndexError instead of reaching outside the entries.

#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

#include "graph/shape_helpers.hpp"

namespace py = pybind11;

namespace pyquorvix {

using shape_helpers::checked_index;

// Registers __setitem__, __getitem__, __len__ and __iter__, in that order.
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

}  // namespace pyquorvix
