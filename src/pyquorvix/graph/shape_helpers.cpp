/*
 * Index checking, dimension-to-length comparison and repr text for the shape-like Python bindings.
 */
#include "graph/shape_helpers.hpp"

#include "core/common.hpp"
#include "quorvix/base/dimension.hpp"

namespace Common {
namespace shape_helpers {

size_t checked_index(std::int64_t index, size_t size) {
    const auto count = static_cast<std::int64_t>(size);
    // A negative index is shifted by the size once: with 4 entries, -1 gives 3, and -5 gives -1,
    // which is out of range and raises.
    const auto position = index < 0 ? index + count : index;
    if (position < 0 || position >= count)
        throw py::index_error("index " + std::to_string(index) + " is out of range for " +
                              std::to_string(size) + " entries");
    return static_cast<size_t>(position);
}

size_t checked_index(size_t index, size_t size) {
    if (index >= size)
        throw py::index_error("index " + std::to_string(index) + " is out of range for " +
                              std::to_string(size) + " entries");
    return index;
}

bool equals_length(const qx::Dimension& dim, std::int64_t length) {
    // The length test short-circuits, so no Dimension is built from a length below -1.
    return length >= -1 && dim == qx::Dimension(length);
}

std::string repr_from_str(const py::handle& self, const char* opening, const char* closing) {
    const auto text = self.attr("__str__")().cast<std::string>();
    return "<" + py_class_name(self) + opening + text + closing;
}

}  // namespace shape_helpers
}  // namespace Common
