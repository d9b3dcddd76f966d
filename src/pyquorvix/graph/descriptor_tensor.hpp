#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "quorvix/core/descriptor_tensor.hpp"

namespace py = pybind11;

namespace Common {

// Pieces of the texts of ports and descriptors: " shape<partial shape> type: <element type>",
// and the tensor names joined by ", " in the set's order.
std::string shape_and_type_text(const qx::PartialShape& shape, const qx::element::Type& type);
std::string joined_names(const qx::TensorNames& names);

}  // namespace Common

void regclass_graph_descriptor_Tensor(py::module m);
