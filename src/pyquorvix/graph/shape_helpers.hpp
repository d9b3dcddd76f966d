#pragma once
// Helpers shared by the bindings of the shape-like value classes (Dimension, PartialShape,
// Shape, Strides).

#include <cstddef>
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "core/common.hpp"
#include "quorvix/core/dimension.hpp"

namespace py = pybind11;

namespace shape_helpers {

// The entry addressed by a Python index; a negative index counts from the end once. Python's
// IndexError when no entry is addressed, before anything is read or written.
inline size_t checked_index(std::int64_t index, size_t size) {
    const auto count = static_cast<std::int64_t>(size);
    const auto position = index < 0 ? index + count : index;
    if (position < 0 || position >= count)
        throw py::index_error("index " + std::to_string(index) + " is out of range for " +
                              std::to_string(size) + " entries");
    return static_cast<size_t>(position);
}

inline size_t checked_index(size_t index, size_t size) {
    if (index >= size)
        throw py::index_error("index " + std::to_string(index) + " is out of range for " +
                              std::to_string(size) + " entries");
    return index;
}

// Whether a dimension equals the dimension of one length made from `length`. The core makes no
// dimension of a length below -1 (it refuses one) and holds none, so such a length equals
// nothing: comparing with a number answers instead of raising.
inline bool equals_length(const qx::Dimension& dim, std::int64_t length) {
    return length >= -1 && dim == qx::Dimension(length);
}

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

// "<" + class name + opening + str(self) + closing. The text comes from the object's own
// __str__, so a Python subclass that overrides it supplies the text; one that returns no str
// raises the binding library's cast error.
inline std::string repr_from_str(const py::handle& self,
                                 const char* opening = ": ",
                                 const char* closing = ">") {
    const auto text = self.attr("__str__")().cast<std::string>();
    return "<" + Common::py_class_name(self) + opening + text + closing;
}

}  // namespace shape_helpers
