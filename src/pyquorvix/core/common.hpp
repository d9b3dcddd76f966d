#pragma once
// Small helpers shared by every binding unit: the reprs of bound objects, the serializer's IR
// version names and Python lists of dimensions.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <pybind11/pybind11.h>

#include "quorvix/core/node_output.hpp"

namespace qx {
enum class IRVersion : uint8_t;
class PartialShape;
}  // namespace qx

namespace py = pybind11;

namespace Common {

// The str() of the object's Python type ("<class 'int'>"), for error messages.
std::string type_text(const py::handle& obj);
// The __name__ of the object's own Python type, for __repr__.
std::string py_class_name(const py::handle& obj);
// "<" + py_class_name + ">": the __repr__ of classes with nothing more to show.
std::string class_name_repr(const py::handle& obj);
// The reprs of the ports (as ConstOutput objects) joined by `separator`; "" for no port.
std::string join_output_reprs(const std::vector<qx::Output<const qx::Node>>& ports,
                              const std::string& separator = ",\n");
// The text of the operations that show the partial shape of every output:
// "<" class name ": '" friendly name "' (" shapes joined by ", " ")>". `node` is the object a
// method was called on, so Python already wraps it: its own class names it, a Python subclass
// included.
std::string outputs_repr(const qx::Node& node);

// "UNSPECIFIED", "IR_V10" or "IR_V11" (whole text, case-sensitive) as the serializer's IR
// version; qx::Exception for any other text.
qx::IRVersion ir_version_from_string(const std::string& version);

// A Python list of dimensions (int, str, (min, max) tuple, Dimension) as a partial shape.
qx::PartialShape partial_shape_from_sequence(const py::list& dims);

// A getter bound so that Python receives a new object owning a copy of its result. Bound as it
// is, a getter returning a reference would hand back a live view of the same value instead (the
// binding library reuses the Python object registered at that address), which changes with it.
template <class Class, class Result, class... Args>
auto copy_result(Result (Class::*getter)(Args...) const) {
    return [getter](const Class& self, Args... args) -> std::decay_t<Result> { return (self.*getter)(args...); };
}

}  // namespace Common
