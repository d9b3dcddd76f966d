#pragma once
// Conversions shared by every binding unit.

#include <map>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "quorvix/core/element_type.hpp"

namespace qx {
class PartialShape;
}

namespace py = pybind11;

namespace type_helpers {

// numpy dtype -> element type (bytes and unicode kinds give string).
qx::element::Type get_qx_type(const py::dtype& dtype);
qx::element::Type get_qx_type(const py::array& array);

// element type -> numpy dtype; std::out_of_range "invalid map<K, T> key" for `dynamic`.
py::dtype dtype_of_element_type(const qx::element::Type& type);

// The table behind dtype_of_element_type. Its at() fails with the same text, so callers that
// look entries up themselves report a type without a dtype as dtype_of_element_type does.
class DtypeTable : public std::map<qx::element::Type, py::dtype> {
public:
    const py::dtype& at(const qx::element::Type& type) const;
};

const DtypeTable& element_type_dtype_table();

}  // namespace type_helpers

namespace Common {

// The __name__ of the object's own Python type, for __repr__.
std::string py_class_name(const py::handle& obj);

// A Python list of dimensions (int, str, (min, max) tuple, Dimension) as a partial shape.
qx::PartialShape partial_shape_from_sequence(const py::list& dims);

}  // namespace Common
