#pragma once
// Element-wise arithmetic nodes built from Python: the operators of Node and the weight
// compression passes share these builders.

#include <cstdint>
#include <memory>
#include <variant>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace qx {
class Node;
}

namespace py = pybind11;

namespace Common {

// An operand of the Node operators.
using Operand = std::variant<std::shared_ptr<qx::Node>, int64_t, double, py::array>;

// The operand as a node: a node unchanged; an integer a new scalar i64 Constant; a double a new
// scalar f64 Constant; an array a new Constant of its element type and shape over its memory,
// holding the array (C-contiguous, writeable, not strings). Needs the GIL.
std::shared_ptr<qx::Node> operand_to_node(const Operand& operand);

// New v1 operations over the default outputs of `left` (first input) and `right`, with numpy
// broadcasting.
std::shared_ptr<qx::Node> make_add(const std::shared_ptr<qx::Node>& left, const std::shared_ptr<qx::Node>& right);
std::shared_ptr<qx::Node> make_subtract(const std::shared_ptr<qx::Node>& left,
                                        const std::shared_ptr<qx::Node>& right);
std::shared_ptr<qx::Node> make_multiply(const std::shared_ptr<qx::Node>& left,
                                        const std::shared_ptr<qx::Node>& right);
std::shared_ptr<qx::Node> make_divide(const std::shared_ptr<qx::Node>& left,
                                      const std::shared_ptr<qx::Node>& right);

}  // namespace Common
